// The databases' own command-line clients, to set up fixtures and read back
// what the app wrote without going through the app.
import { execFileSync } from 'node:child_process'

// A read waits for the app's write that holds the file's lock, instead of
// failing with "database is locked" when the machine is slow.
export function sqlite(file, sql) {
  return execFileSync('sqlite3', ['-batch', '-noheader', '-separator', '\t', '-cmd', '.timeout 30000', file], { input: sql, encoding: 'utf8' }).trimEnd()
}

export function mariadb(server, database, sql) {
  const args = ['-h', server.host, '-P', String(server.port), '-u', server.user, '--batch', '--skip-column-names', '--raw']
  if (database) args.push(database)
  return execFileSync('mariadb', args, {
    input: sql,
    encoding: 'utf8',
    env: { ...process.env, MYSQL_PWD: server.password ?? '' },
  }).trimEnd()
}

export function psql(server, database, sql) {
  const args = ['-h', server.host, '-p', String(server.port), '-U', server.user, '-d', database ?? 'postgres', '-X', '-q', '-A', '-t', '-F', '\t', '-v', 'ON_ERROR_STOP=1']
  return execFileSync('psql', args, {
    input: sql,
    encoding: 'utf8',
    env: { ...process.env, PGPASSWORD: server.password ?? '' },
  }).trimEnd()
}
