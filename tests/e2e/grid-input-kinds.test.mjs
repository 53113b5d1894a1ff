// The grid's editor per column type on PostgreSQL, MariaDB and SQLite: a
// number input only for numbers, the date picker only for dates, and a value
// typed into a cell of any other type stored as typed, read back with the
// database's own client.
import assert from 'node:assert/strict'
import { mkdtempSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { mariadb, psql, sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, startBrowser, startCore, testServer, eventually } from './support.mjs'

const pgServer = testServer('KAVRIN_TEST_PG')
const mysqlServer = testServer('KAVRIN_TEST_MYSQL')
const dbName = `kinds_${process.pid}_${Date.now().toString(36)}`

// Per column of the table "kinds": the input the editor opens with on a NULL
// cell, whether the date picker stands beside it, and a value typed there
// with the text the client reads back (none: the column is only looked at).
const backends = [
  {
    name: 'PostgreSQL',
    available: () => !!pgServer,
    setup() {
      psql(pgServer, 'postgres', `CREATE DATABASE ${dbName}`)
      psql(pgServer, dbName, `CREATE TYPE update_state AS ENUM ('Todo', 'Done');
        CREATE TABLE kinds (id int PRIMARY KEY, iv interval, pt point, ivs interval[], r int4range, ints int4[],
          st update_state, dr daterange, n numeric(10,2), f float8, i2 smallint, i8 bigint, d date, ts timestamptz);
        INSERT INTO kinds (id) VALUES (1);`)
      return { id: 'kindspg', name: 'Kinds PostgreSQL', dbType: 'postgreSQL', host: pgServer.host, port: pgServer.port, user: pgServer.user, password: pgServer.password ?? '', database: dbName }
    },
    read: (column) => psql(pgServer, dbName, `SELECT coalesce(${column}::text, 'NULL') FROM kinds WHERE id = 1`),
    teardown: () => psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`),
    columns: {
      iv: { input: 'text', typed: '3 days 04:05:06', stored: '3 days 04:05:06' },
      pt: { input: 'text', typed: '(1,2)', stored: '(1,2)' },
      ivs: { input: 'text', typed: '{"1 day","02:00:00"}', stored: '{"1 day",02:00:00}' },
      r: { input: 'text', typed: '[1,10)', stored: '[1,10)' },
      ints: { input: 'text', typed: '{1,2}', stored: '{1,2}' },
      st: { input: 'text', typed: 'Todo', stored: 'Todo' },
      dr: { input: 'text', typed: '[2024-01-01,2024-02-01)', stored: '[2024-01-01,2024-02-01)' },
      n: { input: 'number', typed: '12.50', stored: '12.50' },
      f: { input: 'number', typed: '1.5', stored: '1.5' },
      i2: { input: 'number', typed: '7', stored: '7' },
      i8: { input: 'number', typed: '9007199254740993', stored: '9007199254740993' },
      d: { input: 'text', picker: true },
      ts: { input: 'text', picker: true },
    },
  },
  {
    name: 'MariaDB',
    available: () => !!mysqlServer,
    setup() {
      mariadb(mysqlServer, null, `CREATE DATABASE ${dbName}; USE ${dbName};
        CREATE TABLE kinds (id INT PRIMARY KEY, dbl DOUBLE, de DECIMAL(10,2), tu TINYINT UNSIGNED, t TIME, y YEAR,
          dt DATETIME(3), d DATE);
        INSERT INTO kinds (id) VALUES (1);`)
      return { id: 'kindsmy', name: 'Kinds MariaDB', dbType: 'mySQL', host: mysqlServer.host, port: mysqlServer.port, user: mysqlServer.user, password: mysqlServer.password ?? '', database: dbName }
    },
    read: (column) => mariadb(mysqlServer, dbName, `SELECT coalesce(${column}, 'NULL') FROM kinds WHERE id = 1`),
    teardown: () => mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${dbName}`),
    columns: {
      dbl: { input: 'number', typed: '2.25', stored: '2.25' },
      de: { input: 'number', typed: '12.50', stored: '12.50' },
      tu: { input: 'number', typed: '200', stored: '200' },
      t: { input: 'text', typed: '-838:59:59', stored: '-838:59:59' },
      y: { input: 'text' },
      dt: { input: 'text', picker: true },
      d: { input: 'text', picker: true },
    },
  },
  {
    name: 'SQLite',
    available: () => true,
    setup() {
      this.file = join(mkdtempSync(join(tmpdir(), 'kavrin-kinds-')), 'kinds.db')
      sqlite(this.file, `CREATE TABLE kinds (id INTEGER PRIMARY KEY, pt POINT, iv INTERVAL, n INT(11), r REAL, d DATE);
        INSERT INTO kinds (id) VALUES (1);`)
      return { id: 'kindslite', name: 'Kinds SQLite', dbType: 'sqlite', host: this.file, port: 0, user: '', password: null, database: null }
    },
    read(column) {
      return sqlite(this.file, `SELECT coalesce(${column}, 'NULL') FROM kinds WHERE id = 1`)
    },
    columns: {
      pt: { input: 'text', typed: '(1,2)', stored: '(1,2)' },
      iv: { input: 'text', typed: '3 days', stored: '3 days' },
      n: { input: 'number', typed: '42', stored: '42' },
      r: { input: 'number', typed: '0.5', stored: '0.5' },
      d: { input: 'text', picker: true },
    },
  },
]

let core
let browser

before(async () => {
  core = await startCore()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await core?.stop()
  for (const b of backends) if (b.ready && b.teardown) b.teardown()
})

for (const b of backends) {
  describe(b.name, () => {
    test('each column type opens its own editor and stores what is typed', { skip: !b.available() && 'no server (run under scripts/services.sh)' }, async () => {
      const config = b.setup()
      b.ready = true
      const saved = await core.invoke('save_connection', { config })
      assert.equal(saved.status, 200, JSON.stringify(saved.body))
      const context = await browser.newContext({ viewport: { width: 1600, height: 700 } })
      await routeDistOf(context)
      try {
        const page = await openWindow(context, core, 'main', '/')
        const tab = { id: 'k1', title: 'Query', type: 'sql_query', connectionId: config.id, database: config.database, schema: null, content: 'SELECT * FROM kinds' }
        await page.evaluate(({ config, tab }) => {
          window.__grid = window.__kavrinTest.mountGrid({ view: 'ResultPane', tab, connection: config })
        }, { config, tab })
        await page.evaluate(() => window.__grid.host.executeQueryInTab('k1'))
        await page.waitForFunction(() => window.__grid.states.get('k1') && !window.__grid.states.get('k1').loading)
        await eventually(() => page.evaluate(() => window.__grid.states.get('k1').error), (v) => assert.equal(v, null))
        await eventually(() => page.getAttribute('.data-grid', 'data-editable'), (v) => assert.equal(v, 'true'))
        const names = await page.evaluate(() => window.__grid.states.get('k1').results[0].columns)
        const cell = (column) => page.locator('.grid-table tbody tr[data-row]').first().locator(`td:nth-child(${names.indexOf(column) + 2})`)

        const opened = {}
        const expected = {}
        for (const [column, want] of Object.entries(b.columns)) {
          await cell(column).dblclick()
          const input = page.locator('.cell-editor input')
          await input.waitFor()
          opened[column] = { input: await input.getAttribute('type'), picker: (await page.locator('.cell-editor button[title="Open Date Picker"]').count()) > 0 }
          expected[column] = { input: want.input, picker: !!want.picker }
          await page.keyboard.press('Escape')
          await input.waitFor({ state: 'detached' })
        }
        assert.deepEqual(opened, expected)

        for (const [column, want] of Object.entries(b.columns)) {
          if (want.typed === undefined) continue
          const writes = await page.evaluate(() => window.__grid.calls.filter((c) => c.cmd === 'update_row').length)
          await cell(column).dblclick()
          await page.locator('.cell-editor input').waitFor()
          await page.keyboard.type(want.typed)
          await page.keyboard.press('Enter')
          await page.waitForFunction((n) => window.__grid.calls.filter((c) => c.cmd === 'update_row').length > n, writes)
          let stored = b.read(column)
          for (let i = 0; i < 100 && stored !== want.stored; i++) {
            await new Promise((r) => setTimeout(r, 100))
            stored = b.read(column)
          }
          assert.equal(stored, want.stored, `${column} typed as ${want.typed}`)
        }
      } finally {
        await context.close()
      }
    })
  })
}
