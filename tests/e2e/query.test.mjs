// Query tabs in a real browser against the real core: completion, linting,
// runs, Stop, formatting, saving scripts and table paging on SQLite, MariaDB
// and PostgreSQL. Results are read back with each database's own client.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { openWindow, routeDistOf, startBrowser, startCore, waitForPageValue, eventually } from './support.mjs'

let core
let browser

const env = process.env
const SCHEMA = `
CREATE TABLE users (id INTEGER PRIMARY KEY, name VARCHAR(50), email VARCHAR(80));
CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, total INTEGER);
CREATE TABLE big (id INTEGER PRIMARY KEY, label VARCHAR(20));
INSERT INTO users VALUES (1, 'ada', 'ada@example.com'), (2, 'bob', 'bob@example.com');
INSERT INTO orders VALUES (10, 1, 250), (11, 2, 75);
`
// 2,500 rows for the paging test, made by each database's own series.
const BIG_ROWS = {
  sqlite: "WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2500) INSERT INTO big SELECT n, 'row ' || n FROM s;",
  mySQL: "INSERT INTO big SELECT seq, CONCAT('row ', seq) FROM seq_1_to_2500;",
  postgreSQL: "INSERT INTO big SELECT n, 'row ' || n FROM generate_series(1, 2500) AS n;",
}

function sqlite(file, sql) {
  return execFileSync('sqlite3', ['-cmd', '.timeout 30000', file, sql], { encoding: 'utf8' })
}
function mariadb(sql, database) {
  const args = ['-h', env.KAVRIN_TEST_MYSQL_HOST, '-P', env.KAVRIN_TEST_MYSQL_PORT, '-u', env.KAVRIN_TEST_MYSQL_USER, '-N', '-B', '-e', sql]
  if (database) args.push(database)
  return execFileSync('mariadb', args, { encoding: 'utf8', env: { ...env, MYSQL_PWD: env.KAVRIN_TEST_MYSQL_PASSWORD } })
}
function psql(sql, database = 'postgres') {
  const args = ['-h', env.KAVRIN_TEST_PG_HOST, '-p', env.KAVRIN_TEST_PG_PORT, '-U', env.KAVRIN_TEST_PG_USER, '-d', database, '-At', '-v', 'ON_ERROR_STOP=1', '-c', sql]
  return execFileSync('psql', args, { encoding: 'utf8', env: { ...env, PGPASSWORD: env.KAVRIN_TEST_PG_PASSWORD } })
}

const stamp = `${process.pid}_${Date.now() % 100000}`
const kinds = [
  {
    dbType: 'sqlite',
    available: () => true,
    setup(dir) {
      const file = join(dir, 'query.db')
      sqlite(file, SCHEMA + BIG_ROWS.sqlite)
      return { host: file, port: 0, user: '', password: null, database: null }
    },
  },
  {
    dbType: 'mySQL',
    available: () => !!env.KAVRIN_TEST_MYSQL_PORT,
    setup() {
      const db = `kav_query_${stamp}`
      mariadb(`DROP DATABASE IF EXISTS ${db}; CREATE DATABASE ${db};`)
      mariadb(SCHEMA + BIG_ROWS.mySQL, db)
      const config = { host: env.KAVRIN_TEST_MYSQL_HOST, port: Number(env.KAVRIN_TEST_MYSQL_PORT), user: env.KAVRIN_TEST_MYSQL_USER, password: env.KAVRIN_TEST_MYSQL_PASSWORD, database: db }
      return config
    },
    processes: () => mariadb("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(30)%'").trim(),
    cleanup: (c) => mariadb(`DROP DATABASE IF EXISTS ${c.database}`),
    sleep: 'SELECT SLEEP(30)',
  },
  {
    dbType: 'postgreSQL',
    available: () => !!env.KAVRIN_TEST_PG_PORT,
    setup() {
      const db = `kav_query_${stamp}`
      psql(`DROP DATABASE IF EXISTS ${db}`)
      psql(`CREATE DATABASE ${db}`)
      psql(SCHEMA + BIG_ROWS.postgreSQL, db)
      return { host: env.KAVRIN_TEST_PG_HOST, port: Number(env.KAVRIN_TEST_PG_PORT), user: env.KAVRIN_TEST_PG_USER, password: env.KAVRIN_TEST_PG_PASSWORD, database: db }
    },
    processes: () => psql("SELECT COUNT(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(30)%' AND pid <> pg_backend_pid()").trim(),
    cleanup: (c) => psql(`DROP DATABASE IF EXISTS ${c.database} WITH (FORCE)`),
    sleep: 'SELECT pg_sleep(30)',
  },
]

before(async () => {
  core = await startCore()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry)
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name)
      if (found) return found
    } else if (entry === name) return path
  }
  return null
}

// A page with one query tab of the connection, shown full size.
async function openQueryTab(context, connectionId, content = '', extra = {}) {
  const page = await openWindow(context, core, 'main', '/')
  const tabId = `query-${connectionId}-${Date.now()}`
  await page.evaluate(
    async ({ connectionId, tabId, content, extra }) => {
      const { tabs, connections } = await window.__kavrinTest.stores()
      await connections.loadConnections()
      // A type the workspace has no view for, so only the view under test shows an editor.
      tabs.addTab({ id: tabId, title: 'Query 1', type: 'sql_query_under_test', connectionId, content, isDirty: false, ...extra })
      if (!document.querySelector(`[data-tab-id="${tabId}"] .monaco-editor`)) window.__kavrinTest.mountTabView('query', tabId)
    },
    { connectionId, tabId, content, extra },
  )
  await page.waitForSelector('.monaco-editor .view-lines')
  return { page, tabId }
}

const editorText = (page) => page.evaluate(() => window.__kavrinTest.editorTexts().then((t) => t[t.length - 1]))
const setEditorText = (page, text) => page.evaluate((t) => window.__kavrinTest.setEditorText(t), text)

async function typeInEditor(page, text) {
  await page.click('.monaco-editor .view-lines')
  await page.keyboard.type(text, { delay: 15 })
}

// The labels of the suggestion list once it shows what `wanted` asks for: a
// label it includes, or exactly these labels. The list a keystroke before
// opened can still be on screen for a moment, and a loaded machine draws the
// new one late. When it never comes, the labels last shown are returned so
// the assertion tells what was there.
async function suggestionLabels(page, wanted) {
  const read = () =>
    page.$$eval('.suggest-widget.visible .monaco-list-row', (rows) =>
      rows.map((r) => (r.getAttribute('aria-label') ?? r.textContent ?? '').split(',')[0].trim()),
    )
  const shows = (labels) =>
    labels.length > 0 &&
    (wanted.includes !== undefined
      ? labels.includes(wanted.includes)
      : JSON.stringify(labels.slice().sort()) === JSON.stringify(wanted.exactly.slice().sort()))
  const deadline = Date.now() + 30000
  let labels = await read()
  while (!shows(labels) && Date.now() < deadline) {
    await page.waitForTimeout(100)
    labels = await read()
  }
  return labels
}

for (const kind of kinds) {
  describe(`query tabs on ${kind.dbType}`, { skip: !kind.available() && `no ${kind.dbType} server` }, () => {
    let context
    let config
    const connectionId = `conn-${kind.dbType}-${stamp}`

    before(async () => {
      context = await browser.newContext()
      await routeDistOf(context)
      await context.grantPermissions(['clipboard-read', 'clipboard-write'])
      config = { id: connectionId, name: `Local ${kind.dbType}`, dbType: kind.dbType, sslMode: null, serverVersion: null, group: null, environment: null, ...kind.setup(core.dir) }
      const saved = await core.invoke('save_connection', { config })
      assert.equal(saved.status, 200, JSON.stringify(saved.body))
      const connected = await core.invoke('connect', { config })
      assert.ok('ok' in connected.body, JSON.stringify(connected.body))
      const refreshed = await core.invoke('refresh_schema_cache', { id: connectionId })
      assert.ok('ok' in refreshed.body, JSON.stringify(refreshed.body))
    })

    after(async () => {
      await context?.close()
      if (config) kind.cleanup?.(config)
    })

    test('completes a table and an alias column, and warns on a missing column', async () => {
      const { page } = await openQueryTab(context, connectionId)
      await typeInEditor(page, 'SELECT * FROM ord')
      await page.keyboard.press('Control+Space')
      assert.ok((await suggestionLabels(page, { includes: 'orders' })).includes('orders'))
      await page.keyboard.press('Enter')
      await page.keyboard.type(' o WHERE o.')
      const columns = await suggestionLabels(page, { exactly: ['id', 'total', 'user_id'] })
      assert.deepEqual(columns.slice().sort(), ['id', 'total', 'user_id'])
      await page.keyboard.type('tot')
      await page.keyboard.press('Enter')
      assert.equal(await editorText(page), 'SELECT * FROM orders o WHERE o.total')

      await setEditorText(page, 'SELECT o.totl FROM orders o')
      // A marker of a text typed on the way may stand until the last text is linted.
      await eventually(
        () => page.evaluate(() => window.__kavrinTest.lintMarkers()),
        (markers) =>
          assert.deepEqual(markers, [{ message: "Cột 'totl' không tồn tại trong bảng 'orders'.", startColumn: 10, endColumn: 14 }]),
        { timeout: 30000 },
      )
      await page.close()
    })

    test('with no cached listing, the editor fills the cache once its connection is open and completes and lints', async () => {
      const cached = async () => (await core.invoke('get_schema_cache', { id: connectionId })).body.ok
      assert.equal((await core.invoke('clear_schema_cache', { id: connectionId })).status, 200)
      assert.equal(await cached(), null)
      // This page has not opened the connection yet: nothing to fill from.
      const { page } = await openQueryTab(context, connectionId)
      await page.waitForTimeout(300)
      assert.equal(await cached(), null)
      await page.evaluate(async (id) => (await window.__kavrinTest.stores()).connections.connect(id), connectionId)
      for (let i = 0; i < 300 && (await cached()) === null; i++) await page.waitForTimeout(100)
      assert.ok(JSON.parse(await cached()).some((o) => o.name === 'orders'))

      // The editor that was open all along completes and lints with it, no reload needed.
      await typeInEditor(page, 'SELECT * FROM ord')
      await page.keyboard.press('Control+Space')
      assert.ok((await suggestionLabels(page, { includes: 'orders' })).includes('orders'))
      await page.keyboard.press('Escape')
      await setEditorText(page, 'SELECT o.totl FROM orders o')
      // The first text's marker may still stand until the new text is linted.
      await eventually(
        () => page.evaluate(() => window.__kavrinTest.lintMarkers()),
        (marks) =>
          assert.deepEqual(marks, [
            { message: "Cột 'totl' không tồn tại trong bảng 'orders'.", startColumn: 10, endColumn: 14 },
          ]),
        { timeout: 30000 },
      )
      await page.screenshot({ path: join(process.env.KAVRIN_E2E_SHOTS ?? core.dir, `schema-fill-${kind.dbType}.png`) })
      await page.close()
    })

    test('editors opened together on an open connection with no cached listing share one fill', async () => {
      assert.equal((await core.invoke('clear_schema_cache', { id: connectionId })).status, 200)
      const page = await openWindow(context, core, 'main', '/')
      const ids = await page.evaluate(async (connectionId) => {
        const { tabs, connections } = await window.__kavrinTest.stores()
        await connections.loadConnections()
        await connections.connect(connectionId)
        const ids = ['a', 'b'].map((n) => `query-${connectionId}-${n}`)
        for (const id of ids) tabs.addTab({ id, title: id, type: 'sql_query', connectionId, content: `SELECT o.totl FROM orders o`, isDirty: false })
        return ids
      }, connectionId)
      // Both editors, the hidden one too, lint against the listing the fill brought.
      await waitForPageValue(page, async () => (await window.__kavrinTest.lintMarkers()).length >= 2, null, { timeout: 30000 })
      const marks = await page.evaluate(() => window.__kavrinTest.lintMarkers())
      assert.deepEqual(marks.map((m) => m.message), Array(marks.length).fill("Cột 'totl' không tồn tại trong bảng 'orders'."))
      assert.equal(ids.length, 2)
      await page.close()
      // The next pages start without these tabs.
      assert.equal((await core.invoke('save_session', { state: { tabs: [], activeTabId: null } })).status, 200)
    })

    test('a JOIN condition accepted right after ON gives a statement that runs', { skip: kind.dbType === 'postgreSQL' && 'user is a reserved word there' }, async () => {
      assert.ok('ok' in (await core.invoke('refresh_schema_cache', { id: connectionId })).body)
      const { page, tabId } = await openQueryTab(context, connectionId)
      // The alias "user" makes user_id the key the suggestion matches.
      await typeInEditor(page, 'SELECT o.total FROM users user JOIN orders o ON')
      // The list that typing opened is closed first, so the one asked for is made at ON.
      await page.waitForTimeout(500)
      await page.keyboard.press('Escape')
      await page.waitForSelector('.suggest-widget.visible', { state: 'hidden' })
      await page.keyboard.press('Control+Space')
      assert.deepEqual(await suggestionLabels(page, { exactly: ['ON o.user_id = user.id'] }), ['ON o.user_id = user.id'])
      await page.keyboard.press('Enter')
      assert.equal(await editorText(page), 'SELECT o.total FROM users user JOIN orders o ON o.user_id = user.id')
      await page.click('[data-action="run"]')
      await page.waitForSelector('[data-role="result-row"]')
      // Rows are read in the page: the result's rows are not plain data.
      const state = await page.evaluate(async (id) => {
        const s = (await window.__kavrinTest.stores()).query.queryResults.get(id)
        return { error: s.error, rows: s.results[0].rows.length }
      }, tabId)
      assert.deepEqual(state, { error: null, rows: 2 })
      await page.close()
    })

    test('runs two statements and shows both results', async () => {
      const { page, tabId } = await openQueryTab(context, connectionId, "SELECT name FROM users WHERE id = 2; SELECT 'a;b' AS s;")
      await page.click('[data-action="run"]')
      await page.waitForSelector('[data-role="result-tab"] >> nth=1')
      const state = await page.evaluate(async (id) => {
        const { query } = await window.__kavrinTest.stores()
        const s = query.queryResults.get(id)
        return { error: s.error, results: s.results.map((r) => ({ query: r.query, rows: r.rows.length })) }
      }, tabId)
      assert.equal(state.error, null)
      assert.deepEqual(state.results.map((r) => r.query), ['SELECT name FROM users WHERE id = 2', "SELECT 'a;b' AS s"])
      await eventually(() => page.textContent('[data-role="result-row"] >> nth=0 >> td >> nth=1'), (v) => assert.equal(v, 'bob'))
      await page.click('[data-role="result-tab"] >> nth=1')
      await eventually(() => page.textContent('[data-role="result-row"] >> nth=0 >> td >> nth=1'), (v) => assert.equal(v, 'a;b'))
      await eventually(() => page.textContent('[data-role="duration"]'), (v) => assert.match(v, /\d+ ms|\d+\.\d\d s/))
      await page.close()
    })

    test('Stop ends a 30 s statement on the server', { skip: !kind.sleep && 'no sleep statement' }, async () => {
      const { page } = await openQueryTab(context, connectionId, kind.sleep)
      await page.click('[data-action="run"]')
      await page.waitForSelector('[data-action="stop"]')
      for (let i = 0; i < 300 && kind.processes() === '0'; i++) await page.waitForTimeout(100)
      assert.equal(kind.processes(), '1')
      const started = Date.now()
      await page.click('[data-action="stop"]')
      await page.waitForSelector('[data-role="result-error"]:has-text("Query cancelled by user")', { timeout: 25000 })
      // Well before the statement's own 30 s were up.
      assert.ok(Date.now() - started < 25000)
      for (let i = 0; i < 300 && kind.processes() !== '0'; i++) await page.waitForTimeout(100)
      assert.equal(kind.processes(), '0')
      await page.close()
    })

    test('formats by the dialect and saves the text as a script', async () => {
      const { page } = await openQueryTab(context, connectionId, 'select id,name from users where id=1')
      await page.click('[data-action="format"]')
      for (let i = 0; i < 300 && !(await editorText(page)).includes('\n'); i++) await page.waitForTimeout(100)
      assert.equal(await editorText(page), 'SELECT\n  id,\n  name\nFROM\n  users\nWHERE\n  id = 1')
      // Operators that are also function names come out in upper case like every other keyword.
      await setEditorText(page, "select id from users where name like 'a%' and email is not null")
      await page.click('[data-action="format"]')
      for (let i = 0; i < 300 && !(await editorText(page)).includes('\n'); i++) await page.waitForTimeout(100)
      assert.equal(await editorText(page), "SELECT\n  id\nFROM\n  users\nWHERE\n  name LIKE 'a%'\n  AND email IS NOT NULL")
      await setEditorText(page, 'SELECT\n  id,\n  name\nFROM\n  users\nWHERE\n  id = 1')

      const name = `saved_${kind.dbType}.sql`
      page.once('dialog', (dialog) => {
        assert.equal(dialog.message(), 'Enter a name for this script:')
        assert.equal(dialog.defaultValue(), 'Query 1.sql')
        void dialog.accept(name)
      })
      await page.click('button[title="Save Script"]')
      await page.waitForSelector(`.toast-message:has-text('Script "${name}" saved successfully.')`)
      const file = findFile(core.dir, name)
      assert.ok(file, 'the script file exists')
      assert.equal(execFileSync('cat', [file], { encoding: 'utf8' }), 'SELECT\n  id,\n  name\nFROM\n  users\nWHERE\n  id = 1')
      await page.close()
    })

    test('a table tab pages through 2,500 rows', async () => {
      const page = await openWindow(context, core, 'main', '/')
      const pages = await page.evaluate(
        async ({ connectionId, database, schema }) => {
          const { tabs, query, connections } = await window.__kavrinTest.stores()
          await connections.loadConnections()
          const id = `table-${connectionId}-big`
          tabs.addTab({ id, title: 'big', type: 'table_data', connectionId, database: database ?? undefined, schema, metadata: { tableName: 'big', catalog: database, schema }, isDirty: false })
          const read = () => {
            const s = query.queryResults.get(id)
            const tab = tabs.tabs.find((t) => t.id === id)
            const set = s.results[0]
            return { error: s.error, rows: set?.rows.length, first: set?.rows.cell(0, set.columns.indexOf('id')), page: tab.pagination.page, total: tab.pagination.total }
          }
          await query.executeQueryInTab(id)
          const one = read()
          await query.goToLastPage(id)
          const last = read()
          await query.changePage(id, 2)
          return [one, last, read()]
        },
        // The object tree opens PostgreSQL tables with their schema.
        { connectionId, database: config.database, schema: kind.dbType === 'postgreSQL' ? 'public' : undefined },
      )
      assert.deepEqual(pages.map((p) => [p.error, p.rows, Number(p.first), p.page]), [
        [null, 1000, 1, 1],
        [null, 500, 2001, 3],
        [null, 1000, 1001, 2],
      ])
      assert.equal(pages[1].total, 2500)
      await page.close()
    })
  })
}
