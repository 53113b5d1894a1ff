// A large result streams into the grid: its first rows are drawn while the
// rest of the reply is still arriving, every value is the one the database
// holds (integers beyond 2^53 included), and an edit made on the packed rows
// reaches the right row. Values are read back with sqlite3. Rows of a
// statement that is still running on the server are drawn too; a failure
// after them is the answer, and Stop ends the statement on the server.
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { psql, sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, startBrowser, startCore, testServer, eventually } from './support.mjs'

const pgServer = testServer('KAVRIN_TEST_PG')

const ROWS = 200_000
const BASE = 9007199254740000n
const SPECIAL = 'quote " back\\ tab\t ünï 🙂 </td>'

let core
let browser
let dir
let config

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'kavrin-stream-'))
  const file = join(dir, 'big.db')
  sqlite(
    file,
    `CREATE TABLE big (id INTEGER PRIMARY KEY, n INTEGER, v TEXT, f REAL, j TEXT);
     WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${ROWS})
     INSERT INTO big SELECT ${BASE} + x, x, 'row ' || x, x * 0.5, NULL FROM c;
     UPDATE big SET v = '${SPECIAL.replace(/'/g, "''")}', n = -9223372036854775808, f = 1e300 WHERE id = ${BASE + 1n};`,
  )
  config = { id: 'streamsqlite', name: 'Stream SQLite', dbType: 'sqlite', host: file, port: 0, user: '', password: null, database: null }
  core = await startCore()
  browser = await startBrowser()
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
})

after(async () => {
  await browser?.close()
  await core?.stop()
  rmSync(dir, { recursive: true, force: true })
})

async function gridPage(content, connection = config) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await routeDistOf(context)
  const page = await openWindow(context, core, 'main', '/')
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.evaluate(
    ({ config, content }) => {
      const tab = { id: 'q1', title: 'Query', type: 'sql_query', connectionId: config.id, database: null, schema: null, content }
      window.__grid = window.__kavrinTest.mountGrid({ view: 'ResultPane', tab, connection: config })
    },
    { config: connection, content },
  )
  return { page, context, errors }
}

// Resolves with the run's state at the first frame that draws a row.
async function watchFirstRow(page) {
  await page.evaluate(() => {
    window.__firstDrawn = new Promise((resolve) => {
      const look = () => {
        const row = document.querySelector('tr[data-row="0"]')
        if (!row) return requestAnimationFrame(look)
        const state = window.__grid.states.get('q1')
        resolve({ loading: state.loading, rows: state.results[0]?.rows.length ?? 0, footer: document.querySelector('.footer-count')?.textContent ?? '' })
      }
      requestAnimationFrame(look)
    })
  })
}

const cellText = (page, row, column) =>
  page.locator(`tr[data-row="${row}"] td:nth-child(${column + 2})`).textContent()

test('the first rows are drawn while the rest arrives, and every value is exact', async () => {
  const { page, context, errors } = await gridPage('SELECT * FROM big')
  // Connected first, so that the run below is the reply alone.
  await page.evaluate((id) => window.__grid.host.connect(id), config.id)
  // What the page looks like at the first frame that draws a row.
  await watchFirstRow(page)
  await page.evaluate(() => window.__grid.host.executeQueryInTab('q1'))
  const first = await page.evaluate(() => window.__firstDrawn)
  assert.equal(first.loading, true, 'rows are shown before the run has ended')
  assert.ok(first.rows > 0 && first.rows < 200_000, `only part of the rows had arrived (${first.rows})`)
  assert.match(first.footer, /Loading\.\.\./)
  await page.waitForFunction(() => !window.__grid.states.get('q1').loading, null, { timeout: 120_000 })
  await eventually(() => page.evaluate(() => window.__grid.states.get('q1').error), (v) => assert.equal(v, null))
  await eventually(() => page.locator('.footer-count').textContent(), (v) => assert.match(v, /^200000 rows(?!.*Loading)/))
  // The rows are packed, not one object per row.
  await eventually(() => page.evaluate(() => Array.isArray(window.__grid.states.get('q1').results[0].rows)), (v) => assert.equal(v, false))

  // The first row: the extremes of 64-bit integers and a text with every kind of escape.
  await eventually(() => page.getAttribute('.data-grid', 'data-editable'), (v) => assert.equal(v, 'true'))
  assert.equal(await cellText(page, 0, 0), String(BASE + 1n))
  assert.equal(await cellText(page, 0, 1), '-9223372036854775808')
  assert.equal(await cellText(page, 0, 2), SPECIAL)
  assert.equal(await cellText(page, 0, 3), '1e+300')
  assert.equal(await cellText(page, 0, 4), 'NULL')

  // The last row, at the bottom of the scroll.
  await page.evaluate(() => {
    const area = document.querySelector('.grid-scroll')
    area.scrollTop = area.scrollHeight
  })
  await page.waitForSelector(`tr[data-row="${ROWS - 1}"]`)
  const lastId = String(BASE + BigInt(ROWS))
  assert.equal(await cellText(page, ROWS - 1, 0), lastId)
  assert.equal(await cellText(page, ROWS - 1, 2), `row ${ROWS}`)

  // An edit of the last row goes to that row alone: its key is exact.
  await page.locator(`tr[data-row="${ROWS - 1}"] td:nth-child(4)`).dblclick()
  await page.keyboard.press('ControlOrMeta+a')
  await page.keyboard.type('edited')
  await page.keyboard.press('Enter')
  await page.waitForFunction(() => window.__grid.calls.some((c) => c.cmd === 'update_row'))
  await page.waitForFunction((n) => document.querySelector(`tr[data-row="${n}"] td:nth-child(4)`)?.textContent === 'edited', ROWS - 1)
  const file = config.host
  assert.equal(sqlite(file, `SELECT id FROM big WHERE v = 'edited'`), lastId)
  assert.equal(sqlite(file, `SELECT v FROM big WHERE id = ${BigInt(lastId) - 1n}`), `row ${ROWS - 1}`)
  const sent = await page.evaluate(() => window.__grid.calls.find((c) => c.cmd === 'update_row').args)
  assert.deepEqual(Object.keys(sent.pks), ['id'])

  // The detail pane shows the selected cell of the packed rows.
  await page.locator(`tr[data-row="${ROWS - 1}"] td:nth-child(2)`).click()
  await page.click('button[title="Toggle Cell Detail View"]')
  await eventually(() => page.locator('textarea.detail-text').inputValue(), (v) => assert.equal(v, lastId))
  assert.deepEqual(errors, [])
  await context.close()
})

// Wide rows, so that the server sends them as they are made rather than at the end.
const slowRows = (marker, count, extra = '') =>
  `SELECT g, repeat('${marker}', 3000) AS pad${extra}, pg_sleep(0.03) AS nap FROM generate_series(1, ${count}) g`

// The statements of this run that the server is still running, by a marker in their text.
const runningOnServer = (marker) =>
  Number(psql(pgServer, 'postgres', `SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE '%repeat(''${marker}''%' AND pid <> pg_backend_pid()`))

// Saved, so that the page connects it as a user's connection.
async function pgConfig() {
  const config = {
    id: 'streampg', name: 'Stream PostgreSQL', dbType: 'postgreSQL', host: pgServer.host, port: pgServer.port,
    user: pgServer.user, password: pgServer.password ?? '', database: 'postgres',
  }
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
  return config
}

test('rows of a statement still running on the server are drawn, and Stop ends it there', { skip: !pgServer && 'no PostgreSQL server' }, async () => {
  const marker = `s${process.pid}`
  const { page, context, errors } = await gridPage(slowRows(marker, 400), await pgConfig())
  await page.evaluate((id) => window.__grid.host.connect(id), 'streampg')
  await watchFirstRow(page)
  // Not awaited: the run ends only with the statement.
  await page.evaluate(() => void window.__grid.host.executeQueryInTab('q1'))
  const first = await page.evaluate(() => window.__firstDrawn)
  assert.equal(first.loading, true)
  // The statement runs for 12 s; its first rows are on screen while the server still runs it.
  assert.equal(runningOnServer(marker), 1, 'the server is still running the statement')
  await eventually(() => page.evaluate(() => window.__grid.states.get('q1').results[0].rows.cell(0, 0)), (v) => assert.equal(v, 1))
  await page.click('button[title="Stop running query"]')
  await page.waitForFunction(() => !window.__grid.states.get('q1').loading, null, { timeout: 30_000 })
  await eventually(() => page.evaluate(() => window.__grid.states.get('q1').error), (v) => assert.equal(v, 'Query cancelled by user'))
  // The server stopped it too, long before its end.
  for (const end = Date.now() + 30_000; runningOnServer(marker) > 0 && Date.now() < end; ) await new Promise((r) => setTimeout(r, 100))
  assert.equal(runningOnServer(marker), 0, 'the statement was cancelled on the server')
  assert.deepEqual(errors, [])
  await context.close()
})

test('a statement that fails after its first rows were drawn answers its failure', { skip: !pgServer && 'no PostgreSQL server' }, async () => {
  const marker = `f${process.pid}`
  const { page, context, errors } = await gridPage(slowRows(marker, 100, ', 1 / (60 - g) AS q'), await pgConfig())
  await page.evaluate((id) => window.__grid.host.connect(id), 'streampg')
  await watchFirstRow(page)
  // Not awaited: the run ends only with the statement.
  await page.evaluate(() => void window.__grid.host.executeQueryInTab('q1'))
  const first = await page.evaluate(() => window.__firstDrawn)
  assert.equal(first.loading, true)
  assert.ok(first.rows < 60, `rows drawn before the failure (${first.rows})`)
  await page.waitForFunction(() => !window.__grid.states.get('q1').loading, null, { timeout: 20_000 })
  const state = await page.evaluate(() => {
    const s = window.__grid.states.get('q1')
    return { error: s.error, results: s.results.length }
  })
  assert.match(state.error ?? '', /division by zero/)
  assert.equal(state.results, 0, 'no rows are kept as a result')
  await eventually(() => page.locator('tr[data-row="0"]').count(), (v) => assert.equal(v, 0))
  assert.deepEqual(errors, [])
  await context.close()
})

// Every kind of value through the page's compact form of rows: digits beyond
// 2^53, NULL against the empty text, binary, JSON text, and (PostgreSQL) a
// decimal with more digits than a double holds; the count is every row.
const kinds = [
  {
    name: 'SQLite',
    connection: () => config,
    query: `SELECT id, CASE WHEN id % 2 = 0 THEN '' END AS e, x'00ff' AS b, '{"k": [1, 2]}' AS j, 'ünï' AS t FROM big`,
    rows: ROWS,
    last: [String(BASE + BigInt(ROWS)), '', '0x00ff', '{"k": [1, 2]}', 'ünï'],
    beforeLast: [String(BASE + BigInt(ROWS) - 1n), 'NULL', '0x00ff', '{"k": [1, 2]}', 'ünï'],
  },
  {
    name: 'PostgreSQL',
    skip: !pgServer && 'no PostgreSQL server',
    connection: pgConfig,
    query:
      `SELECT 9007199254740992 + g AS id, CASE WHEN g % 2 = 0 THEN '' END AS e, '\\x00ff'::bytea AS b, '{"k": [1, 2]}'::json AS j, ` +
      `g * 1000000000000000000::numeric + 0.125 AS d FROM generate_series(1, 150000) g`,
    rows: 150_000,
    last: ['9007199254890992', '', '0x00ff', '{"k": [1, 2]}', '150000000000000000000000.125'],
    beforeLast: ['9007199254890991', 'NULL', '0x00ff', '{"k": [1, 2]}', '149999000000000000000000.125'],
  },
]

for (const kind of kinds) {
  test(`${kind.name}: a large result shows every row and every value exactly`, { skip: kind.skip }, async () => {
    const connection = await kind.connection()
    const { page, context, errors } = await gridPage(kind.query, connection)
    // The rows come in the page's own form, which only the page asks for.
    const forms = []
    context.on('response', (r) => {
      if (new URL(r.url()).pathname === '/ipc/execute_query') forms.push(r.headers()['content-type'])
    })
    await page.evaluate((id) => window.__grid.host.connect(id), connection.id)
    await page.evaluate(() => window.__grid.host.executeQueryInTab('q1'))
    await page.waitForFunction(() => !window.__grid.states.get('q1').loading, null, { timeout: 120_000 })
    assert.equal(await page.evaluate(() => window.__grid.states.get('q1').error), null)
    await page.waitForFunction((n) => document.querySelector('.footer-count')?.textContent.startsWith(`${n} rows`), kind.rows)
    assert.doesNotMatch(await page.locator('.footer-count').textContent(), /Loading/)
    await page.evaluate(() => {
      const area = document.querySelector('.grid-scroll')
      area.scrollTop = area.scrollHeight
    })
    await page.waitForSelector(`tr[data-row="${kind.rows - 1}"]`)
    const rowText = (row) =>
      page.evaluate((r) => [...document.querySelectorAll(`tr[data-row="${r}"] td`)].slice(-5).map((td) => td.textContent), row)
    assert.deepEqual(await rowText(kind.rows - 1), kind.last)
    assert.deepEqual(await rowText(kind.rows - 2), kind.beforeLast)
    // NULL and the empty text are two values, not two looks of one.
    const cells = await page.evaluate((n) => {
      const rows = window.__grid.states.get('q1').results[0].rows
      return [rows.cell(n - 1, 0), rows.cell(n - 1, 1), rows.cell(n - 2, 1)].map((v) => (typeof v === 'bigint' ? `${v}n` : v))
    }, kind.rows)
    assert.deepEqual(cells, [`${kind.last[0]}n`, '', null])
    assert.deepEqual(forms, ['application/x-kavrin-rows'])
    assert.deepEqual(errors, [])
    await context.close()
  })
}
