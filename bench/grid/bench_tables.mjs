// The grid benchmarks' table, the same 10 columns in each database (integers,
// texts, a decimal, a timestamp text, a small number, a flag and a hex code),
// and the databases' own clients that read it to /dev/null.
import { spawnSync } from 'node:child_process'
import { closeSync, openSync } from 'node:fs'
import { mariadb, psql, sqlite } from '../../tests/e2e/dbclients.mjs'

export const selectOf = (n) => `SELECT * FROM t WHERE id <= ${n} ORDER BY id`

export function makeSqliteTable(file, rows) {
  sqlite(
    file,
    `CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL, email TEXT, at TEXT, kind INTEGER, note TEXT, flag INTEGER, code TEXT);
     WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${rows})
     INSERT INTO t SELECT x, 'name ' || x, x * 3, x * 0.25, 'user' || x || '@example.com', '2024-01-02 03:04:05.' || (x % 1000), x % 7, 'note for row ' || x, x % 2, hex(x) FROM c;`,
  )
}

export function makePostgresTable(server, database, rows) {
  psql(server, null, `CREATE DATABASE ${database}`)
  // Analysed, so that every round reads by the key from its first row:
  // until autovacuum has been, the planner sorts the whole table first.
  psql(
    server,
    database,
    `CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, qty BIGINT, price NUMERIC(12,2), email TEXT, at TIMESTAMP(3), kind INT, note TEXT, flag BOOLEAN, code TEXT);
     INSERT INTO t SELECT x, 'name ' || x, x * 3, x * 0.25, 'user' || x || '@example.com', TIMESTAMP '2024-01-02 03:04:05' + (x % 1000) * INTERVAL '1 millisecond', x % 7, 'note for row ' || x, x % 2 = 0, to_hex(x) FROM generate_series(1, ${rows}) AS x;
     ANALYZE t;`,
  )
}

export function makeMariadbTable(server, database, rows) {
  mariadb(
    server,
    null,
    `CREATE DATABASE ${database}; USE ${database};
     CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, qty BIGINT, price DECIMAL(12,2), email TEXT, at DATETIME(3), kind INT, note TEXT, flag BOOLEAN, code TEXT);
     SET SESSION max_recursive_iterations = ${rows + 10};
     INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${rows})
       SELECT x, CONCAT('name ', x), x * 3, x * 0.25, CONCAT('user', x, '@example.com'), TIMESTAMPADD(MICROSECOND, (x % 1000) * 1000, '2024-01-02 03:04:05'), x % 7, CONCAT('note for row ', x), x % 2 = 0, HEX(x) FROM c;`,
  )
}

export const dropPostgresDatabase = (server, database) => psql(server, null, `DROP DATABASE IF EXISTS ${database} WITH (FORCE)`)
export const dropMariadbDatabase = (server, database) => mariadb(server, null, `DROP DATABASE IF EXISTS ${database}`)

// [command, arguments, environment] of each peer reading the first n rows.
export const sqliteCli = (file, n) => ['sqlite3', ['-json', file, selectOf(n)], {}]
export const psqlCli = (s, database, n) => [
  'psql',
  ['-h', s.host, '-p', String(s.port), '-U', s.user, '-d', database, '-X', '-At', '-c', selectOf(n)],
  { PGPASSWORD: s.password ?? '' },
]
export const mariadbCli = (s, database, n) => [
  'mariadb',
  ['-h', s.host, '-P', String(s.port), '-u', s.user, '-B', database, '-e', selectOf(n)],
  { MYSQL_PWD: s.password ?? '' },
]

// A peer's wall time from start to exit, writing to /dev/null.
export function timeCli([command, args, env]) {
  const out = openSync('/dev/null', 'w')
  try {
    const t0 = process.hrtime.bigint()
    const r = spawnSync(command, args, { stdio: ['ignore', out, 'pipe'], env: { ...process.env, ...env } })
    const ms = Number(process.hrtime.bigint() - t0) / 1e6
    if (r.status !== 0) throw new Error(`${command}: ${r.stderr}`)
    return ms
  } finally {
    closeSync(out)
  }
}
