// What the grid benchmarks share: their pinning to cores, the backends with
// the same 10-column table in each database (integers, texts, a decimal, a
// timestamp text, a small number, a flag and a hex code) and the databases'
// own clients that read it to /dev/null, and the median.
import { spawnSync } from 'node:child_process'
import { closeSync, openSync } from 'node:fs'
import { join } from 'node:path'
import { mariadb, psql, sqlite } from '../../tests/e2e/dbclients.mjs'
import { testServer } from '../../tests/e2e/support.mjs'

// With KAVRIN_BENCH_CPUS=2,3 the bench runs again under taskset, and what it
// starts inherits the cores; this process only waits for it.
export function pinToBenchCpus() {
  if (!process.env.KAVRIN_BENCH_CPUS || process.env.KAVRIN_BENCH_PINNED) return
  const r = spawnSync('taskset', ['-c', process.env.KAVRIN_BENCH_CPUS, process.execPath, ...process.argv.slice(1)], {
    stdio: 'inherit',
    env: { ...process.env, KAVRIN_BENCH_PINNED: '1' },
  })
  process.exit(r.status ?? 1)
}

export const selectOf = (n) => `SELECT * FROM t WHERE id <= ${n} ORDER BY id`

export const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b)
  const m = v.length >> 1
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2
}

// The backends whose servers run (MariaDB and PostgreSQL under
// scripts/services.sh), or those KAVRIN_BENCH_GRID_ONLY=SQLite,MariaDB names.
// Each one's setup() makes its table of `rows` rows, in `dir` or in the
// database `dbName`, and answers the connection to it; cli(n) is its client
// reading the first n rows, as [command, arguments, environment].
export function benchBackends({ dir, dbName, rows }) {
  const pg = testServer('KAVRIN_TEST_PG')
  const my = testServer('KAVRIN_TEST_MYSQL')
  const file = join(dir, 'bench.db')
  const serverConnection = (dbType, s) => ({ dbType, host: s.host, port: s.port, user: s.user, password: s.password ?? '', database: dbName })
  return [
    {
      name: 'SQLite',
      peer: 'sqlite3 -json',
      available: true,
      setup() {
        sqlite(
          file,
          `CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL, email TEXT, at TEXT, kind INTEGER, note TEXT, flag INTEGER, code TEXT);
           WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${rows})
           INSERT INTO t SELECT x, 'name ' || x, x * 3, x * 0.25, 'user' || x || '@example.com', '2024-01-02 03:04:05.' || (x % 1000), x % 7, 'note for row ' || x, x % 2, hex(x) FROM c;`,
        )
        return { dbType: 'sqlite', host: file, port: 0, user: '', password: null, database: null }
      },
      cli: (n) => ['sqlite3', ['-json', file, selectOf(n)], {}],
      teardown() {},
    },
    {
      name: 'PostgreSQL',
      peer: 'psql -At',
      available: !!pg,
      setup() {
        psql(pg, null, `CREATE DATABASE ${dbName}`)
        // Analysed, so that every round reads by the key from its first row:
        // until autovacuum has been, the planner sorts the whole table first.
        psql(
          pg,
          dbName,
          `CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, qty BIGINT, price NUMERIC(12,2), email TEXT, at TIMESTAMP(3), kind INT, note TEXT, flag BOOLEAN, code TEXT);
           INSERT INTO t SELECT x, 'name ' || x, x * 3, x * 0.25, 'user' || x || '@example.com', TIMESTAMP '2024-01-02 03:04:05' + (x % 1000) * INTERVAL '1 millisecond', x % 7, 'note for row ' || x, x % 2 = 0, to_hex(x) FROM generate_series(1, ${rows}) AS x;
           ANALYZE t;`,
        )
        return serverConnection('postgreSQL', pg)
      },
      cli: (n) => ['psql', ['-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', dbName, '-X', '-At', '-c', selectOf(n)], { PGPASSWORD: pg.password ?? '' }],
      // The core keeps a pooled connection to the database open.
      teardown: () => psql(pg, null, `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`),
    },
    {
      name: 'MariaDB',
      peer: 'mariadb -B',
      available: !!my,
      setup() {
        mariadb(
          my,
          null,
          `CREATE DATABASE ${dbName}; USE ${dbName};
           CREATE TABLE t (id BIGINT PRIMARY KEY, name TEXT, qty BIGINT, price DECIMAL(12,2), email TEXT, at DATETIME(3), kind INT, note TEXT, flag BOOLEAN, code TEXT);
           SET SESSION max_recursive_iterations = ${rows + 10};
           INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${rows})
             SELECT x, CONCAT('name ', x), x * 3, x * 0.25, CONCAT('user', x, '@example.com'), TIMESTAMPADD(MICROSECOND, (x % 1000) * 1000, '2024-01-02 03:04:05'), x % 7, CONCAT('note for row ', x), x % 2 = 0, HEX(x) FROM c;`,
        )
        return serverConnection('mySQL', my)
      },
      cli: (n) => ['mariadb', ['-h', my.host, '-P', String(my.port), '-u', my.user, '-B', dbName, '-e', selectOf(n)], { MYSQL_PWD: my.password ?? '' }],
      teardown: () => mariadb(my, null, `DROP DATABASE IF EXISTS ${dbName}`),
    },
  ]
    .filter((b) => b.available)
    .filter((b) => !process.env.KAVRIN_BENCH_GRID_ONLY || process.env.KAVRIN_BENCH_GRID_ONLY.split(',').includes(b.name))
}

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
