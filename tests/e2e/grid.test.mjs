// The result grid against SQLite, MariaDB and PostgreSQL: what a user edits
// reaches the database, and nothing they did not change does.
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, extname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { mariadb, psql, sqlite } from './dbclients.mjs'
import { openWindow, startBrowser, startCore, eventually } from './support.mjs'

const here = dirname(fileURLToPath(import.meta.url))

function serverFrom(prefix) {
  const e = process.env
  if (!e[`${prefix}_HOST`]) return null
  return { host: e[`${prefix}_HOST`], port: Number(e[`${prefix}_PORT`]), user: e[`${prefix}_USER`], password: e[`${prefix}_PASSWORD`] }
}
const mysqlServer = serverFrom('KAVRIN_TEST_MYSQL')
const pgServer = serverFrom('KAVRIN_TEST_PG')
const dbName = `grid_${process.pid}_${Date.now().toString(36)}`

const BIG = '9007199254740993'
const NEIGHBOUR = '9007199254740992'
const HTML = '<img src=x onerror=alert(1)>'

// One fixture per backend: people(id bigint key, name, note, at, html) and a
// second table whose join with people has two "id" columns.
const backends = [
  {
    name: 'SQLite',
    available: () => true,
    setup() {
      const file = join(mkdtempSync(join(tmpdir(), 'kavrin-grid-')), 'grid.db')
      sqlite(
        file,
        `CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(100), note VARCHAR(100), at DATETIME, html TEXT);
         INSERT INTO people VALUES (1, 'Ann', NULL, '2024-01-02 03:04:05.678', '${HTML}'),
           (${NEIGHBOUR}, 'Neighbour', 'n', '2024-05-06 07:08:09.123', ''),
           (${BIG}, 'Big', 'b', '2024-05-06 07:08:09.5', '');
         CREATE TABLE pets (id INTEGER PRIMARY KEY, person_id INTEGER, pet TEXT);
         INSERT INTO pets VALUES (10, 1, 'cat');`,
      )
      this.file = file
      return { id: 'gridsqlite', name: 'Grid SQLite', dbType: 'sqlite', host: file, port: 0, user: '', password: null, database: null }
    },
    query: (sql) => sqlite(backends[0].file, sql),
    people: 'people',
    pets: 'pets',
    at: "at",
    bigRange: 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100000) SELECT x, x * 2 AS twice, \'row \' || x AS label FROM c',
  },
  {
    name: 'MariaDB',
    available: () => !!mysqlServer,
    setup() {
      mariadb(
        mysqlServer,
        null,
        `CREATE DATABASE ${dbName}; USE ${dbName};
         CREATE TABLE people (id BIGINT PRIMARY KEY, name VARCHAR(100), note VARCHAR(100) NULL, at DATETIME(3), html TEXT);
         INSERT INTO people VALUES (1, 'Ann', NULL, '2024-01-02 03:04:05.678', '${HTML}'),
           (${NEIGHBOUR}, 'Neighbour', 'n', '2024-05-06 07:08:09.123', ''),
           (${BIG}, 'Big', 'b', '2024-05-06 07:08:09.500', '');
         CREATE TABLE pets (id BIGINT PRIMARY KEY, person_id BIGINT, pet TEXT);
         INSERT INTO pets VALUES (10, 1, 'cat');`,
      )
      return {
        id: 'gridmysql', name: 'Grid MariaDB', dbType: 'mySQL', host: mysqlServer.host, port: mysqlServer.port,
        user: mysqlServer.user, password: mysqlServer.password ?? '', database: dbName,
      }
    },
    query: (sql) => mariadb(mysqlServer, dbName, sql),
    people: 'people',
    pets: 'pets',
    at: 'at',
    teardown: () => mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${dbName}`),
  },
  {
    name: 'PostgreSQL',
    available: () => !!pgServer,
    setup() {
      psql(pgServer, 'postgres', `CREATE DATABASE ${dbName}`)
      psql(
        pgServer,
        dbName,
        `SET TIME ZONE 'UTC';
         CREATE TABLE people (id BIGINT PRIMARY KEY, name VARCHAR(100), note VARCHAR(100), at TIMESTAMPTZ, html TEXT);
         INSERT INTO people VALUES (1, 'Ann', NULL, '2024-01-02 03:04:05.678+02', '${HTML}'),
           (${NEIGHBOUR}, 'Neighbour', 'n', '2024-05-06 07:08:09.123+00', ''),
           (${BIG}, 'Big', 'b', '2024-05-06 07:08:09.5+00', '');
         CREATE TABLE pets (id BIGINT PRIMARY KEY, person_id BIGINT, pet TEXT);
         INSERT INTO pets VALUES (10, 1, 'cat');`,
      )
      return {
        id: 'gridpg', name: 'Grid PostgreSQL', dbType: 'postgreSQL', host: pgServer.host, port: pgServer.port,
        user: pgServer.user, password: pgServer.password ?? '', database: dbName,
      }
    },
    query: (sql) => psql(pgServer, dbName, `SET TIME ZONE 'UTC'; ${sql}`),
    people: 'people',
    pets: 'pets',
    at: 'at',
    teardown: () => psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`),
  },
]

let core
let browser

// While developing, KAVRIN_E2E_DIST serves a freshly built front end in
// place of the one embedded in the executable.
async function routeDist(context) {
  const dist = process.env.KAVRIN_E2E_DIST
  if (!dist) return
  const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.ttf': 'font/ttf' }
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url())
    if (url.pathname.startsWith('/ipc/') || url.pathname.startsWith('/events')) return route.continue()
    let file = join(dist, url.pathname)
    if (url.pathname === '/' || !existsSync(file)) file = join(dist, 'index.html')
    return route.fulfill({ body: readFileSync(file), contentType: types[extname(file)] ?? 'application/octet-stream' })
  })
}

before(async () => {
  core = await startCore()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await core?.stop()
  for (const b of backends) if (b.available() && b.teardown && b.ready) b.teardown()
})

async function gridPage(view, config, tab) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } })
  await routeDist(context)
  const page = await openWindow(context, core, 'main', '/')
  const events = { dialogs: [], requests: [], errors: [] }
  page.on('dialog', (d) => {
    events.dialogs.push(d.message())
    void d.dismiss()
  })
  page.on('request', (r) => events.requests.push(r.url()))
  page.on('pageerror', (e) => events.errors.push(String(e)))
  await page.evaluate(
    ({ view, config, tab }) => {
      window.__grid = window.__kavrinTest.mountGrid({ view, tab, connection: config })
    },
    { view, config, tab },
  )
  return { page, context, events }
}

async function run(page, tabId = 'q1') {
  await page.evaluate((id) => window.__grid.host.executeQueryInTab(id), tabId)
  await page.waitForFunction(() => {
    const s = window.__grid.states.get(window.__grid.tab.id)
    return s && !s.loading
  })
  const error = await page.evaluate(() => window.__grid.states.get(window.__grid.tab.id).error)
  assert.equal(error, null)
}

// What `sql` reads on the server once it reads `expected` (the write the page
// sent is committed a moment later), or what it read last after 30 s.
async function serverReads(b, sql, expected) {
  const end = Date.now() + 30000
  let value = b.query(sql)
  while (value !== expected && Date.now() < end) {
    await new Promise((r) => setTimeout(r, 100))
    value = b.query(sql)
  }
  return value
}

const writes = (page) => page.evaluate(() => window.__grid.calls.filter((c) => c.cmd === 'update_row' || c.cmd === 'insert_row').length)

// The row of the grid whose first cell (after the action column) is `id`.
function rowOf(page, id) {
  return page.locator('.grid-table tbody tr[data-row]').filter({ has: page.locator(`td:nth-child(2)`, { hasText: new RegExp(`^${id}$`) }) })
}
function cellOf(page, id, column) {
  const columns = ['id', 'name', 'note', 'at', 'html']
  return rowOf(page, id).locator(`td:nth-child(${columns.indexOf(column) + 2})`)
}

for (const b of backends) {
  describe(b.name, () => {
    let config
    before(async (t) => {
      if (!b.available()) return
      config = b.setup()
      b.ready = true
      const r = await core.invoke('save_connection', { config })
      assert.equal(r.status, 200, JSON.stringify(r.body))
    })

    const queryTab = (content) => ({ id: 'q1', title: 'Query', type: 'sql_query', connectionId: config.id, database: config.database, schema: null, content })

    test('edits reach the database; untouched, cancelled and NULL cells behave', async (t) => {
      if (!b.available()) return t.skip('no server (run under scripts/services.sh)')
      const { page, context, events } = await gridPage('ResultPane', config, queryTab(`SELECT * FROM ${b.people} ORDER BY id`))
      await run(page)
      await eventually(() => page.getAttribute('.data-grid', 'data-editable'), (v) => assert.equal(v, 'true'))

      // The key beyond 2^53 shows exactly, and its row is the one written.
      await eventually(() => rowOf(page, BIG).count(), (v) => assert.equal(v, 1))
      await eventually(() => rowOf(page, NEIGHBOUR).count(), (v) => assert.equal(v, 1))
      await cellOf(page, BIG, 'name').dblclick()
      await page.keyboard.press('ControlOrMeta+a')
      await page.keyboard.type('Bigger')
      await page.keyboard.press('Enter')
      await page.waitForFunction(() => window.__grid.calls.some((c) => c.cmd === 'update_row'))
      assert.equal(await serverReads(b, `SELECT name FROM ${b.people} WHERE id = ${BIG}`, 'Bigger'), 'Bigger')
      assert.equal(b.query(`SELECT name FROM ${b.people} WHERE id = ${NEIGHBOUR}`), 'Neighbour')
      await eventually(() => cellOf(page, BIG, 'name').textContent(), (v) => assert.equal(v, 'Bigger'))

      // An untouched NULL: open with a double-click, leave with Enter and with a click elsewhere.
      const before = await writes(page)
      await cellOf(page, '1', 'note').dblclick()
      await page.waitForSelector('.cell-editor input')
      await page.keyboard.press('Enter')
      await page.waitForSelector('.cell-editor input', { state: 'detached' })
      await cellOf(page, '1', 'note').dblclick()
      await cellOf(page, '1', 'name').click()
      // An untouched datetime with a fraction (and an offset): Enter opens, Enter closes.
      await cellOf(page, '1', 'at').click()
      await page.keyboard.press('Enter')
      await page.waitForSelector('.cell-editor input')
      await page.keyboard.press('Enter')
      await page.waitForSelector('.cell-editor input', { state: 'detached' })
      // Cancel after typing.
      await cellOf(page, '1', 'name').dblclick()
      await page.keyboard.type('XYZ')
      await page.click('button[title="Cancel"]')
      await page.waitForSelector('.cell-editor input', { state: 'detached' })
      assert.equal(await writes(page), before)
      assert.equal(b.query(`SELECT CASE WHEN note IS NULL THEN 'null' ELSE note END FROM ${b.people} WHERE id = 1`), 'null')
      assert.equal(b.query(`SELECT name FROM ${b.people} WHERE id = 1`), 'Ann')
      const at = b.query(`SELECT ${b.at} FROM ${b.people} WHERE id = 1`)
      assert.match(at, b.name === 'PostgreSQL' ? /^2024-01-02 01:04:05\.678\+00$/ : /^2024-01-02 03:04:05\.678$/)

      // Delete sets NULL.
      await cellOf(page, NEIGHBOUR, 'note').click()
      await page.keyboard.press('Delete')
      await page.waitForFunction((n) => window.__grid.calls.filter((c) => c.cmd === 'update_row').length === n, before + 1)
      const neighbourNote = `SELECT CASE WHEN note IS NULL THEN 'null' ELSE note END FROM ${b.people} WHERE id = ${NEIGHBOUR}`
      assert.equal(await serverReads(b, neighbourNote, 'null'), 'null')
      assert.equal(b.query(`SELECT note FROM ${b.people} WHERE id = ${BIG}`), 'b')
      assert.deepEqual(events.errors, [])
      await context.close()
    })

    test('a new row is added and saved', async (t) => {
      if (!b.available()) return t.skip('no server (run under scripts/services.sh)')
      const { page, context } = await gridPage('ResultPane', config, queryTab(`SELECT * FROM ${b.people} ORDER BY id`))
      await run(page)
      await page.click('button[title="Add new row"]')
      await page.waitForSelector('tr.new-row .cell-editor input')
      await page.keyboard.type('77')
      await page.locator('tr.new-row td:nth-child(3)').click()
      await page.keyboard.type('Eve')
      await page.keyboard.press('Enter')
      await eventually(() => page.locator('tr.new-row td:nth-child(4)').textContent(), (v) => assert.equal(v, '(null)'))
      await page.click('button[title="Save row"]')
      await page.waitForSelector('tr.new-row', { state: 'detached' })
      const inserts = await page.evaluate(() => JSON.stringify(window.__grid.calls.filter((c) => c.cmd === 'insert_row')))
      assert.match(inserts, /"data":\{"id":77,"name":"Eve"\}/)
      assert.equal(b.query(`SELECT name FROM ${b.people} WHERE id = 77`), 'Eve')
      assert.equal(b.query(`SELECT CASE WHEN note IS NULL THEN 'null' ELSE note END FROM ${b.people} WHERE id = 77`), 'null')
      await rowOf(page, '77').waitFor()
      await context.close()
    })

    test('a table tab counts its rows again after Add Row and after a reload', async (t) => {
      if (!b.available()) return t.skip('no server (run under scripts/services.sh)')
      const context = await browser.newContext({ viewport: { width: 1200, height: 800 } })
      await routeDist(context)
      const page = await openWindow(context, core, 'main', '/')
      const tabId = await page.evaluate(async ({ config, table }) => {
        const { tabs, connections } = await window.__kavrinTest.stores()
        await connections.loadConnections()
        const id = `table-${config.id}-${table}`
        const schema = config.dbType === 'postgreSQL' ? 'public' : undefined
        tabs.addTab({ id, title: table, type: 'table_data', connectionId: config.id, database: config.database ?? undefined, schema, metadata: { tableName: table, catalog: config.database, schema }, isDirty: false })
        return id
      }, { config, table: b.people })
      const view = page.locator(`[data-tab-content="${tabId}"]`)
      const footer = view.locator('.footer-count')
      const count = () => Number(b.query(`SELECT COUNT(*) FROM ${b.people}`))
      const footerReads = async (n) => {
        let text = ''
        for (let i = 0; i < 100; i++) {
          text = (await footer.count()) ? await footer.textContent() : ''
          if (text.startsWith(`${n} rows of ${n}`)) return
          await page.waitForTimeout(100)
        }
        await page.screenshot({ path: join(process.env.KAVRIN_E2E_SHOTS ?? tmpdir(), `footer-${b.name}.png`) })
        assert.fail(`the footer reads "${text}", not ${n} rows of ${n}`)
      }
      const before = count()
      await footerReads(before)

      await view.getByRole('button', { name: 'Add Row' }).click()
      await view.locator('tr.new-row .cell-editor input').waitFor()
      await page.keyboard.type('4242')
      await view.locator('tr.new-row td:nth-child(3)').click()
      await page.keyboard.type('Added')
      await page.keyboard.press('Enter')
      await view.locator('button[title="Save row"]').click()
      await view.locator('tr.new-row').waitFor({ state: 'detached' })
      assert.equal(count(), before + 1)
      await footerReads(before + 1)

      // A row added elsewhere shows in the total once the page is reloaded.
      b.query(`INSERT INTO ${b.people} (id, name) VALUES (4343, 'Elsewhere')`)
      await view.getByRole('button', { name: 'Reload' }).click()
      await footerReads(before + 2)
      await eventually(() => footer.textContent(), (v) => assert.match(v, new RegExp(`^${before + 2} rows of ${before + 2}`)))
      await context.close()
    })

    test('a join with two id columns is not editable', async (t) => {
      if (!b.available()) return t.skip('no server (run under scripts/services.sh)')
      const { page, context } = await gridPage('ResultPane', config, queryTab(`SELECT * FROM ${b.people} JOIN ${b.pets} ON ${b.pets}.person_id = ${b.people}.id`))
      await run(page)
      await eventually(() => page.getAttribute('.data-grid', 'data-editable'), (v) => assert.equal(v, 'false'))
      await eventually(() => page.locator('button[title="Add new row"]').count(), (v) => assert.equal(v, 0))
      const cell = page.locator('.grid-table tbody tr[data-row] td').nth(1)
      await cell.dblclick()
      await eventually(() => page.locator('.cell-editor input').count(), (v) => assert.equal(v, 0))
      await cell.click()
      await page.keyboard.press('Delete')
      await page.waitForTimeout(200)
      assert.equal(await writes(page), 0)
      assert.equal(b.query(`SELECT name FROM ${b.people} WHERE id = 1`), 'Ann')
      await context.close()
    })

    test('a cell shown as HTML runs nothing and loads nothing', async (t) => {
      if (!b.available()) return t.skip('no server (run under scripts/services.sh)')
      const { page, context, events } = await gridPage('ResultPane', config, queryTab(`SELECT * FROM ${b.people} ORDER BY id`))
      await run(page)
      await cellOf(page, '1', 'html').click()
      await page.click('button[title="Toggle Cell Detail View"]')
      await page.click('.detail-tabs button:has-text("HTML")')
      const frame = page.locator('iframe.detail-html')
      await frame.waitFor()
      await eventually(() => frame.getAttribute('sandbox'), (v) => assert.equal(v, ''))
      const srcdoc = await frame.getAttribute('srcdoc')
      assert.match(srcdoc, /<img>/)
      assert.doesNotMatch(srcdoc, /onerror|src=/)
      await page.waitForTimeout(500)
      assert.deepEqual(events.dialogs, [])
      assert.deepEqual(events.requests.filter((u) => /\/x($|\?)/.test(u)), [])
      // The Text view shows the markup as text; the JSON view opens a read-only viewer.
      await page.click('.detail-tabs button:has-text("Text")')
      await eventually(() => page.inputValue('.detail-text'), (v) => assert.equal(v, HTML))
      await page.click('.detail-tabs button:has-text("JSON")')
      await page.waitForSelector('.detail-json .monaco-editor', { timeout: 15000 })
      await context.close()
    })
  })
}

test('a 100,000-row result scrolls to its last row', async () => {
  const b = backends[0]
  const config = b.available() && b.ready ? { id: 'gridsqlite', name: 'Grid SQLite', dbType: 'sqlite', host: b.file, port: 0, user: '', password: null, database: null } : null
  assert.ok(config)
  const { page, context } = await gridPage('ResultPane', config, { id: 'q1', title: 'Query', type: 'sql_query', connectionId: config.id, database: null, schema: null, content: b.bigRange })
  await run(page)
  const drawn = await page.locator('.grid-table tbody tr[data-row]').count()
  assert.ok(drawn < 100, `only a window is drawn (${drawn} rows)`)
  const heights = await page.evaluate(() => {
    const area = document.querySelector('.grid-scroll')
    const head = document.querySelector('.grid-table thead').getBoundingClientRect().height
    return { scroll: area.scrollHeight, head }
  })
  // Rows are exactly 26 px: the whole body is 100,000 × 26 px, give or take the header's last pixel.
  assert.ok(Math.abs(heights.scroll - heights.head - 100000 * 26) <= 2, `${heights.scroll} - ${heights.head}`)
  await page.evaluate(() => {
    const area = document.querySelector('.grid-scroll')
    area.scrollTop = area.scrollHeight
  })
  await page.waitForSelector('tr[data-row="99999"]')
  const last = page.locator('tr[data-row="99999"]')
  await eventually(() => last.locator('td').first().textContent(), (v) => assert.equal(v, '100000'))
  const box = await last.boundingBox()
  const area = await page.locator('.grid-scroll').boundingBox()
  assert.ok(box.y + box.height <= area.y + area.height + 1 && box.y >= area.y, 'the last row is in view')
  await eventually(() => page.locator('.footer-count').textContent(), (v) => assert.match(v, /^100000 rows/))
  await context.close()
})

test('a 1,500,000-row result is drawn in place anywhere in its range and reaches its last row', async () => {
  const b = backends[0]
  const config = { id: 'gridsqlite', name: 'Grid SQLite', dbType: 'sqlite', host: b.file, port: 0, user: '', password: null, database: null }
  const rows = 1_500_000
  const content = `WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${rows}) SELECT x FROM c`
  const { page, context } = await gridPage('ResultPane', config, { id: 'q1', title: 'Query', type: 'sql_query', connectionId: config.id, database: null, schema: null, content })
  await run(page)
  // The drawn rows, top to bottom: their numbers and tops in the page.
  const drawn = () =>
    page.$$eval('.grid-table tbody tr[data-row]', (trs) => trs.map((tr) => ({ n: Number(tr.querySelector('td').textContent), top: tr.getBoundingClientRect().top })))
  const expectInPlace = (list, where) => {
    for (let i = 1; i < list.length; i++) {
      assert.equal(list[i].n, list[i - 1].n + 1, `${where}: rows follow each other`)
      assert.equal(list[i].top - list[i - 1].top, 26, `${where}: row ${list[i].n} lies 26 px below the one before`)
    }
  }
  for (const share of [0.5, 0.9]) {
    await page.evaluate((s) => {
      const area = document.querySelector('.grid-scroll')
      area.scrollTop = (area.scrollHeight - area.clientHeight) * s
    }, share)
    await page.waitForFunction((n) => Number(document.querySelector('.grid-table tbody tr[data-row]')?.dataset.row) > n, rows * share - 100)
    const list = await drawn()
    expectInPlace(list, `at ${share * 100}%`)
    const area = await page.locator('.grid-scroll').boundingBox()
    const shown = list.find((r) => r.top >= area.y + 40)
    assert.ok(Math.abs(shown.n - rows * share) < rows * 0.001, `at ${share * 100}% the view shows row ${shown.n}`)
  }
  await page.evaluate(() => {
    const area = document.querySelector('.grid-scroll')
    area.scrollTop = area.scrollHeight
  })
  await page.waitForSelector(`tr[data-row="${rows - 1}"]`)
  expectInPlace(await drawn(), 'at the end')
  const box = await page.locator(`tr[data-row="${rows - 1}"]`).boundingBox()
  const area = await page.locator('.grid-scroll').boundingBox()
  await eventually(() => page.locator(`tr[data-row="${rows - 1}"] td`).first().textContent(), (v) => assert.equal(v, String(rows)))
  assert.ok(box.y + box.height <= area.y + area.height + 1 && box.y >= area.y, 'the last row is in view')
  await context.close()
})

test('columns widen to the values scrolled into view, never narrow, and cut only past 550 px', async () => {
  const b = backends[0]
  const config = { id: 'gridsqlite', name: 'Grid SQLite', dbType: 'sqlite', host: b.file, port: 0, user: '', password: null, database: null }
  // A label that grows with the row number, and a value far wider than any column may be.
  const content = `${b.bigRange.replace("'row ' || x AS label", "'row ' || x AS label, CASE WHEN x = 99990 THEN printf('%.2000c', 'w') ELSE 'short' END AS wide")}`
  const { page, context } = await gridPage('ResultPane', config, { id: 'q1', title: 'Query', type: 'sql_query', connectionId: config.id, database: null, schema: null, content })
  await run(page)
  const widths = () => page.$$eval('.grid-table col', (cols) => cols.map((c) => parseFloat(c.style.width)))
  // Every drawn cell of the label column shows its whole text.
  const cutLabels = () =>
    page.$$eval('.grid-table tbody tr[data-row] td:nth-child(3)', (tds) => tds.filter((td) => td.scrollWidth > td.clientWidth).map((td) => td.textContent))
  assert.deepEqual(await cutLabels(), [])
  const atTop = await widths()

  await page.evaluate(() => {
    const area = document.querySelector('.grid-scroll')
    area.scrollTop = 99980 * 26
  })
  await page.waitForSelector('tr[data-row="99990"]')
  await page.waitForFunction(() => {
    const td = document.querySelector('tr[data-row="99999"] td:nth-child(3)')
    return td && td.scrollWidth <= td.clientWidth
  })
  await eventually(() => page.textContent('tr[data-row="99999"] td:nth-child(3)'), (v) => assert.equal(v, 'row 100000'))
  assert.deepEqual(await cutLabels(), [])
  const scrolled = await widths()
  assert.ok(scrolled[2] > atTop[2], `the label column widened (${atTop[2]} → ${scrolled[2]})`)
  // The 2,000-character value widens its column to the cut and no further.
  assert.equal(Math.round(scrolled[3]), 550)
  const wide = page.locator('tr[data-row="99989"] td:nth-child(4)')
  await eventually(() => wide.evaluate((td) => td.scrollWidth > td.clientWidth), (v) => assert.ok(v, 'the widest value is cut'))
  await page.screenshot({ path: join(process.env.KAVRIN_E2E_SHOTS ?? tmpdir(), 'grid-column-widths-scrolled.png') })

  // Back at the top nothing narrows under the pointer.
  await page.evaluate(() => (document.querySelector('.grid-scroll').scrollTop = 0))
  await page.waitForSelector('tr[data-row="0"]')
  assert.deepEqual(await widths(), scrolled)
  await page.screenshot({ path: join(process.env.KAVRIN_E2E_SHOTS ?? tmpdir(), 'grid-column-widths.png') })
  await context.close()
})

test('a running query shows its elapsed time and stops; a missing database gets its own panel', async (t) => {
  if (!mysqlServer) return t.skip('no MariaDB server (run under scripts/services.sh)')
  const config = {
    id: 'gridmysqlnodb', name: 'No DB', dbType: 'mySQL', host: mysqlServer.host, port: mysqlServer.port,
    user: mysqlServer.user, password: mysqlServer.password ?? '', database: null,
  }
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
  const { page, context } = await gridPage('ResultPane', config, { id: 'q1', title: 'Q', type: 'sql_query', connectionId: config.id, database: null, schema: null, content: 'SELECT SLEEP(20)' })
  void page.evaluate(() => window.__grid.host.executeQueryInTab('q1'))
  await page.getByText('Executing query...').waitFor()
  await page.waitForFunction(() => / ms$| s$/.test(document.querySelector('.pill')?.textContent ?? '') && document.querySelector('.pill').textContent !== '0 ms')
  await page.click('button[title="Stop running query"]')
  await page.getByText('Query cancelled by user').waitFor({ timeout: 10000 })
  await page.getByRole('button', { name: 'View Details' }).click()
  await page.locator('.msg-error pre', { hasText: 'Query cancelled by user' }).waitFor()

  await page.evaluate(() => (window.__grid.tab.content = 'SELECT * FROM people'))
  await page.click('.pane-tab:has-text("Results")')
  await page.evaluate(() => window.__grid.host.executeQueryInTab('q1'))
  await page.getByText('No Database Selected').waitFor()
  await page.getByRole('button', { name: 'Set Default Database' }).click()
  await eventually(() => page.evaluate(() => window.__grid.calls.some((c) => c.cmd === 'openEditConnectionModal' && c.args === 'gridmysqlnodb')), (v) => assert.ok(v))
  await context.close()
})

test('a float infinity and a JSON document show as stored and an edit keeps the document as typed', async (t) => {
  if (!pgServer) return t.skip('no PostgreSQL server (run under scripts/services.sh)')
  const name = `${dbName}_specials`
  psql(pgServer, 'postgres', `CREATE DATABASE ${name}`)
  t.after(() => psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${name} WITH (FORCE)`))
  psql(pgServer, name, `CREATE TABLE specials (id int PRIMARY KEY, f float8, doc jsonb);
    INSERT INTO specials VALUES (1, 'Infinity', '{"a": [1, 2.50]}'), (2, 'NaN', 'null')`)
  const config = {
    id: 'gridpgspecials', name: 'Specials', dbType: 'postgreSQL', host: pgServer.host, port: pgServer.port,
    user: pgServer.user, password: pgServer.password ?? '', database: name,
  }
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
  const { page, context, events } = await gridPage('ResultPane', config, { id: 'q1', title: 'Q', type: 'sql_query', connectionId: config.id, database: name, schema: null, content: 'SELECT * FROM specials ORDER BY id' })
  await run(page)
  const cell = (id, n) => rowOf(page, id).locator(`td:nth-child(${n + 2})`)
  await eventually(() => cell(1, 1).textContent(), (v) => assert.equal(v, 'Infinity'))
  await eventually(() => cell(2, 1).textContent(), (v) => assert.equal(v, 'NaN'))
  await eventually(() => cell(1, 2).textContent(), (v) => assert.equal(v, '{"a": [1, 2.50]}'))
  await eventually(() => cell(2, 2).textContent(), (v) => assert.equal(v, 'null'))

  // The word opens in a text input as shown; left untouched nothing is sent.
  await cell(1, 1).dblclick()
  const input = page.locator('.cell-editor input')
  await input.waitFor()
  await eventually(() => input.getAttribute('type'), (v) => assert.equal(v, 'text'))
  await eventually(() => input.inputValue(), (v) => assert.equal(v, 'Infinity'))
  await page.keyboard.press('Enter')
  await input.waitFor({ state: 'detached' })
  assert.equal(await writes(page), 0)

  // A document typed with 2.50 and a null member is stored as typed.
  await cell(1, 2).dblclick()
  await input.waitFor()
  await page.keyboard.press('ControlOrMeta+a')
  await page.keyboard.type('{"a": [1, 2.50], "b": null}')
  await page.screenshot({ path: join(process.env.KAVRIN_E2E_SHOTS ?? tmpdir(), 'grid-specials.png') })
  await page.keyboard.press('Enter')
  await page.waitForFunction(() => window.__grid.calls.some((c) => c.cmd === 'update_row'))
  const doc = '{"a": [1, 2.50], "b": null}'
  assert.equal(await serverReads({ query: (sql) => psql(pgServer, name, sql) }, 'SELECT doc::text FROM specials WHERE id = 1', doc), doc)
  assert.equal(psql(pgServer, name, "SELECT f = 'Infinity' FROM specials WHERE id = 1"), 't')
  assert.deepEqual(events.errors, [])
  await context.close()
})
