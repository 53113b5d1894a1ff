// The desktop app itself, driven as a user drives it: clicks and keys in the
// real GTK window's page, the app restarted in the same workspace, values
// read back with the database's own client.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readFileSync, readdirSync } from 'node:fs'
import { createServer as createHttpServer, request as httpRequest } from 'node:http'
import { connect as connectTcp } from 'node:net'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import { mariadb, psql, sqlite } from './dbclients.mjs'
import { desktopBinary, screenshot, startXvfb } from './desktop.mjs'
import { By, Key, driverAtRunningApp, startDriver, until } from './webdriver.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const buildDir = resolve(here, '..', '..', 'build')

function serverFrom(prefix) {
  const e = process.env
  if (!e[`${prefix}_HOST`]) return null
  return { host: e[`${prefix}_HOST`], port: Number(e[`${prefix}_PORT`]), user: e[`${prefix}_USER`], password: e[`${prefix}_PASSWORD`] }
}
const dbName = `realwin_${process.pid}_${Date.now().toString(36)}`
const FRUIT = "CREATE TABLE fruit (id INT PRIMARY KEY, name VARCHAR(50)); INSERT INTO fruit VALUES (1, 'apple'), (2, 'pear');"

// The servers of the test command, when it started them.
const servers = [
  {
    label: 'MariaDB',
    kind: 'mySQL',
    server: serverFrom('KAVRIN_TEST_MYSQL'),
    create(s) {
      mariadb(s, null, `CREATE DATABASE ${dbName}; USE ${dbName}; ${FRUIT}`)
    },
    query: (s, sql) => mariadb(s, dbName, sql),
    drop: (s) => mariadb(s, null, `DROP DATABASE IF EXISTS ${dbName}`),
    path: [dbName, 'Tables', 'fruit'],
  },
  {
    label: 'PostgreSQL',
    kind: 'postgreSQL',
    server: serverFrom('KAVRIN_TEST_PG'),
    create(s) {
      psql(s, 'postgres', `CREATE DATABASE ${dbName}`)
      psql(s, dbName, FRUIT)
    },
    query: (s, sql) => psql(s, dbName, sql),
    drop: (s) => psql(s, 'postgres', `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`),
    path: [dbName, 'public', 'Tables', 'fruit'],
  },
]

let x
let driver
let app
let shopDb
let notesDb

before(async () => {
  assert.ok(existsSync(desktopBinary()), `${desktopBinary()} is not built`)
  // The screen is the main window's size: a screenshot of it is the window.
  x = await startXvfb(1200, 900)
  driver = await startDriver(x.display)
  shopDb = join(driver.dir, 'shop.db')
  notesDb = join(driver.dir, 'notes.db')
  sqlite(shopDb, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'apple'), (2, 'pear');")
  sqlite(notesDb, "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'first');")
})

after(async () => {
  for (const s of servers) if (s.server) s.drop(s.server)
  await app?.quit().catch(() => {})
  await driver?.stop()
  await x?.stop()
})

// A test whose failure leaves a picture of the screen beside the screenshot;
// the sanitized app's reports fail it too.
function journey(name, fn, options = {}) {
  test(name, options, async () => {
    try {
      await fn()
      assert.doesNotMatch(driver.output(), /runtime error|AddressSanitizer|CRITICAL/)
    } catch (e) {
      mkdirSync(buildDir, { recursive: true })
      screenshot(x.display, join(buildDir, 'real-window-failed.png'))
      await driver.end(app).catch(() => {})
      app = null
      throw e
    }
  })
}

const css = (selector) => By.css(selector)

async function find(selector, timeout = 20000) {
  const element = await app.wait(until.elementLocated(css(selector)), timeout, `no ${selector}`)
  await app.wait(until.elementIsVisible(element), timeout, `${selector} is not shown`)
  return element
}

// Clicks as a user would: when a passing toast covers the element, waits
// until it has gone instead of clicking the toast.
async function clickFree(element, timeout = 10000) {
  const end = Date.now() + timeout
  for (;;) {
    try {
      return await element.click()
    } catch (error) {
      if (error?.name !== 'ElementClickInterceptedError' || Date.now() > end) throw error
      await new Promise((done) => setTimeout(done, 200))
    }
  }
}

async function click(selector) {
  await clickFree(await find(selector))
}

// Saves a connection of `kind` through the dialog that "New Connection"
// opens, typing each of `fields` (name, host, port, user, ...) into its box.
async function addConnection(kind, fields) {
  await click('.sidebar-new')
  await click(`.new-connection-dropdown button:has(.kind-${kind})`)
  const nameInput = await find('.connection-modal input[name="name"]')
  for (const [field, value] of Object.entries(fields)) {
    const input = await find(`.connection-modal input[name="${field}"]`)
    await input.clear()
    await input.sendKeys(String(value))
  }
  await click('.connection-modal .button-primary')
  await app.wait(until.stalenessOf(nameInput), 10000, 'the dialog stays open')
  await find(`.sidebar-connection[data-connection="${fields.name}"]`)
}

const addSqliteConnection = (name, file) => addConnection('sqlite', { name, host: file })

async function connect(name) {
  await click(`.sidebar-connection[data-connection="${name}"]`)
  await find(`.sidebar-connection[data-connection="${name}"] .connected-dot`)
}

// WebKit's driver reads no text from some shown elements (the grid's cells,
// the tabs' titles: getText is ''), so the DOM's text stands for what they show.
const textOf = async (element) => (await element.getProperty('textContent')).trim()

// Waits until the session file the app saves (under its data folder) holds
// what `holds` asks for.
async function savedSession(holds, what, timeout = 60000) {
  const find = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name)
      if (entry.isFile() && entry.name === 'auto-session.json' && dir.endsWith('sessions')) return path
      if (entry.isDirectory() && !entry.isSymbolicLink()) {
        const found = find(path)
        if (found) return found
      }
    }
    return null
  }
  let file = null
  const read = () => {
    try {
      file ??= find(driver.dir)
      return file && JSON.parse(readFileSync(file, 'utf8'))
    } catch {
      return null
    }
  }
  const end = Date.now() + timeout
  for (let state = read(); !(state && holds(state)); state = read()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what} in ${file}: ${JSON.stringify(state)}`)
    await new Promise((done) => setTimeout(done, 100))
  }
}

const tabTitles = async () => Promise.all((await app.findElements(css('.tab-item[data-tab-id] .tab-title'))).map(textOf))

journey('a connection made in the dialog and a query tab are there again after a restart', async () => {
  app = await driver.launch()
  await addSqliteConnection('Shop', shopDb)
  await connect('Shop')
  await click('.tab-new')
  await find('.tab-item[data-tab-id]')
  const before = await tabTitles()
  assert.deepEqual(before, ['Query 1'])
  // The session is saved shortly after the change: once the file holds the
  // tab, the app quits with its window closed.
  await savedSession((state) => state.tabs?.map((t) => t.title).join() === before.join(), 'the tab in the saved session')
  await driver.quit(app)

  app = await driver.launch()
  await find('.tab-item[data-tab-id]')
  assert.deepEqual(await tabTitles(), before)
  await find('.sidebar-connection[data-connection="Shop"]')
})

// The element of `xpath` that is shown (the workspace keeps hidden tabs' views).
async function shown(xpath, timeout = 20000) {
  return app.wait(
    async () => {
      for (const e of await app.findElements(By.xpath(xpath))) if (await e.isDisplayed()) return e
      return null
    },
    timeout,
    `nothing shown at ${xpath}`,
  )
}

async function gridTexts(scope) {
  const rows = []
  for (const tr of await app.findElements(By.css(`${scope} tr[data-row]`))) {
    if (!(await tr.isDisplayed())) continue
    rows.push(await Promise.all((await tr.findElements(By.css('td:not(.action-col)'))).map(textOf)))
  }
  return rows
}

// Opens a table from the connection's tree, e.g. ["Default", "Tables",
// "items"]. Opening a catalog or a schema also opens its table list; the user
// closes those again.
async function openFromTree(connection, path) {
  const item = `//div[contains(@class,"connection-item")][.//div[@data-connection="${connection}"]]`
  for (const name of path) {
    await clickFree(await shown(`${item}//div[contains(@class,"tree-row")][.//span[normalize-space()="${name}"]]`))
  }
  await shown(`//div[contains(@class,"tab-item") and @title="${path.at(-1)}"]`)
  for (;;) {
    const lists = await app.findElements(css('.tab-item[title^="List: "] .tab-close'))
    if (lists.length === 0) break
    await clickFree(lists[0])
  }
}

// Opens the shown cell holding `text` in its editor, types `value` over
// it and presses Enter, as the user's keyboard would.
async function editCell(text, value) {
  // A double-click the loaded page took as two clicks (the grid was still
  // drawing) opens no editor; the user double-clicks again.
  const end = Date.now() + 60000
  for (;;) {
    const cell = await shown(`//div[contains(@class,"table-view")]//td[normalize-space()="${text}"]`)
    await app.actions().doubleClick(cell).perform()
    try {
      await find('.table-view .cell-editor input', 5000)
      break
    } catch (error) {
      if (Date.now() > end) throw error
    }
  }
  await app.actions().keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys(value, Key.ENTER).perform()
}

journey('a query typed in the editor runs and its rows show in the grid', async () => {
  await click('.tab-item[data-tab-id]')
  await connect('Shop')
  const lines = await find('.sql-editor-area .monaco-editor .view-lines')
  await app.actions().click(lines).sendKeys('SELECT id, name FROM items ORDER BY id DESC').perform()
  await app.actions().keyDown(Key.CONTROL).sendKeys('r').keyUp(Key.CONTROL).perform()
  await find('.result-pane tr[data-row="1"]')
  assert.deepEqual(await gridTexts('.result-pane'), [['2', 'pear'], ['1', 'apple']])
})

journey('a large result streams into the grid with every value exact', async () => {
  sqlite(
    shopDb,
    `CREATE TABLE many (id INTEGER PRIMARY KEY, big INTEGER, label TEXT);
     WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 200000)
     INSERT INTO many SELECT x, 9007199254740000 + x, 'row ' || x FROM c;`,
  )
  const lines = await find('.sql-editor-area .monaco-editor .view-lines')
  await app.actions().click(lines).keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys('SELECT * FROM many').perform()
  await app.actions().keyDown(Key.CONTROL).sendKeys('r').keyUp(Key.CONTROL).perform()
  const footer = async () => textOf(await find('.result-pane .footer-count'))
  await app.wait(async () => /^200000 rows/.test(await footer()) && !/Loading/.test(await footer()), 60000, 'not all rows arrived')
  await app.executeScript('const a = document.querySelector(".result-pane .grid-scroll"); a.scrollTop = a.scrollHeight')
  await find('.result-pane tr[data-row="199999"]')
  const last = await app.findElement(css('.result-pane tr[data-row="199999"]'))
  const cells = await Promise.all((await last.findElements(css('td:not(.action-col)'))).map(textOf))
  assert.deepEqual(cells, ['200000', '9007199254940000', 'row 200000'])
})

journey('rows of a result still being read are drawn before its last row', async () => {
  // The last row comes from a slow count, so the first rows have long arrived.
  const statement =
    "SELECT id, label FROM many WHERE id <= 50000 UNION ALL SELECT count(*), 'end' FROM many a, many b WHERE a.id <= 10000 AND b.id <= 10000"
  const lines = await find('.sql-editor-area .monaco-editor .view-lines')
  await app.actions().click(lines).keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys(statement).perform()
  await app.executeScript(`
    const m = (window.__earlyRows = { early: false, done: false })
    const look = () => {
      const footer = document.querySelector('.result-pane .footer-count')?.textContent ?? ''
      const first = document.querySelector('.result-pane tr[data-row="0"] td:not(.action-col)')?.textContent
      if (first === '1' && /Loading/.test(footer)) m.early = true
      if (footer.startsWith('50001 rows') && !/Loading/.test(footer)) m.done = true
      else requestAnimationFrame(look)
    }
    requestAnimationFrame(look)`)
  await app.actions().keyDown(Key.CONTROL).sendKeys('r').keyUp(Key.CONTROL).perform()
  // The screen as the window drew it while the rows arrive.
  await app.wait(async () => (await app.executeScript('return window.__earlyRows.early || window.__earlyRows.done')) === true, 60000, 'no rows arrived')
  mkdirSync(buildDir, { recursive: true })
  screenshot(x.display, join(buildDir, 'real-window-streaming.png'))
  await app.wait(async () => (await app.executeScript('return window.__earlyRows.done')) === true, 60000, 'not all rows arrived')
  assert.equal(await app.executeScript('return window.__earlyRows.early'), true, 'no row was drawn before the last arrived')
  await app.executeScript('const a = document.querySelector(".result-pane .grid-scroll"); a.scrollTop = a.scrollHeight')
  const last = await find('.result-pane tr[data-row="50000"]')
  const cells = await Promise.all((await last.findElements(css('td:not(.action-col)'))).map(textOf))
  assert.deepEqual(cells, ['100000000', 'end'])
})

// A request to the app's server of large replies, as any local program could
// send it: `headers` may name another Host.
function replyRequest(url, { method = 'GET', host = '127.0.0.1', path = url.pathname, headers = {} } = {}) {
  return new Promise((resolveReply, reject) => {
    const request = httpRequest({ host, port: url.port, path, method, headers: { Host: url.host, ...headers } }, (response) => {
      let body = ''
      response.setEncoding('utf8')
      response.on('data', (d) => (body += d))
      response.on('end', () => resolveReply({ status: response.statusCode, headers: response.headers, body }))
      response.on('error', reject)
    })
    request.on('error', reject)
    request.end()
  })
}

journey('a result is read from its loopback address once, and by the app only', async () => {
  // The page's own call, as the query store makes it.
  const address = await app.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const handler = window.webkit.messageHandlers.kavrin
    const call = async (message) => JSON.parse(await handler.postMessage(JSON.stringify(message)))
    ;(async () => {
      const shop = (await call({ cmd: 'get_connections', args: {} })).find((c) => c.name === 'Shop')
      const query = 'SELECT id, label FROM many WHERE id <= 3 ORDER BY id'
      return (await call({ cmd: 'execute_query', args: { id: shop.id, query }, stream: true })).reply
    })().then(done, (e) => done('failed: ' + e))`)
  const url = new URL(address)
  assert.equal(url.origin, `http://127.0.0.1:${url.port}`)
  assert.match(url.pathname, /^\/__reply\/[0-9a-f]{32}$/, 'a one-time path of 128 random bits')
  const fromApp = { Origin: 'kavrin://localhost' }
  const last = url.pathname.at(-1)
  const refused = [
    ['no Origin', {}, 403],
    ['a page of another site', { headers: { Origin: 'http://example.com' } }, 403],
    ['a name that resolves to loopback', { headers: { ...fromApp, Host: `localhost:${url.port}` } }, 403],
    ['a wrong path', { headers: fromApp, path: url.pathname.slice(0, -1) + (last === '0' ? '1' : '0') }, 404],
    ['a POST', { method: 'POST', headers: fromApp }, 405],
  ]
  for (const [what, options, status] of refused) {
    const answer = await replyRequest(url, options)
    assert.equal(answer.status, status, what)
    assert.doesNotMatch(answer.body, /"label"/, what)
  }
  // Nothing listens on the machine's other addresses.
  await assert.rejects(replyRequest(url, { host: '127.0.0.2', headers: fromApp }), /ECONNREFUSED/)

  const read = await replyRequest(url, { headers: fromApp })
  assert.equal(read.status, 200)
  assert.equal(read.headers['access-control-allow-origin'], 'kavrin://localhost')
  const rows = JSON.parse(read.body).ok.rows
  assert.deepEqual(rows, [1, 2, 3].map((id) => ({ id, label: `row ${id}` })))
  assert.equal((await replyRequest(url, { headers: fromApp })).status, 404, 'a reply is read once')

  // The grid's own call asks for row frames: the same address, in the page's compact form.
  const framed = new URL(
    await app.executeAsyncScript(`
    const done = arguments[arguments.length - 1]
    const handler = window.webkit.messageHandlers.kavrin
    const call = async (message) => JSON.parse(await handler.postMessage(JSON.stringify(message)))
    ;(async () => {
      const shop = (await call({ cmd: 'get_connections', args: {} })).find((c) => c.name === 'Shop')
      const query = 'SELECT id, label FROM many WHERE id <= 3 ORDER BY id'
      return (await call({ cmd: 'execute_query', args: { id: shop.id, query }, stream: true, rowFrames: true })).reply
    })().then(done, (e) => done('failed: ' + e))`),
  )
  const frames = await replyRequest(framed, { headers: fromApp })
  assert.equal(frames.status, 200)
  assert.equal(frames.headers['content-type'], 'application/x-kavrin-rows')
  assert.ok(frames.body.startsWith('\u0000KR\u0004h'), JSON.stringify(frames.body.slice(0, 8)))
  assert.ok(frames.body.includes('row 3') && !frames.body.includes('"label":'), 'the cells without their keys')
})

journey('large replies never pass through a proxy of the system', async () => {
  // A proxy that tunnels the driver's own connection to the app and notes
  // every address it is asked to fetch.
  const fetched = []
  const proxy = createHttpServer((request, response) => {
    fetched.push(request.url)
    response.writeHead(502).end()
  })
  // The driver connects before the app listens: a refused tunnel is tried again.
  proxy.on('connect', (request, socket, head) => {
    const [host, port] = request.url.split(':')
    const deadline = Date.now() + 15000
    let upstream = null
    socket.on('error', () => upstream?.destroy())
    const tunnel = () => {
      let open = false
      upstream = connectTcp(Number(port), host, () => {
        open = true
        socket.write('HTTP/1.1 200 Connection Established\r\n\r\n')
        upstream.write(head)
        upstream.pipe(socket)
        socket.pipe(upstream)
      })
      upstream.on('error', () => {
        if (!open && Date.now() < deadline) setTimeout(tunnel, 100)
        else socket.destroy()
      })
    }
    tunnel()
  })
  await new Promise((listening) => proxy.listen(0, '127.0.0.1', listening))
  const proxyUrl = `http://127.0.0.1:${proxy.address().port}`
  const screen = await startXvfb(1200, 900)
  const proxied = await startDriver(screen.display, { http_proxy: proxyUrl, HTTP_PROXY: proxyUrl })
  const main = app
  try {
    app = null
    app = await proxied.launch()
    await addSqliteConnection('Shop', shopDb)
    await connect('Shop')
    await click('.tab-new')
    const lines = await find('.sql-editor-area .monaco-editor .view-lines')
    await app.actions().click(lines).sendKeys('SELECT * FROM many WHERE id <= 20000').perform()
    await app.actions().keyDown(Key.CONTROL).sendKeys('r').keyUp(Key.CONTROL).perform()
    const footer = async () => textOf(await find('.result-pane .footer-count'))
    await app.wait(async () => /^20000 rows/.test(await footer()) && !/Loading/.test(await footer()), 60000, 'not all rows arrived')
  } finally {
    await app?.quit().catch(() => {})
    app = main
    await proxied.stop()
    await screen.stop()
    proxy.close()
  }
  assert.deepEqual(fetched, [])
})

journey('a cell edited in a table tab reaches the database', async () => {
  await openFromTree('Shop', ['Default', 'Tables', 'items'])
  await editCell('apple', 'green apple')
  // The app may be writing at the moment the client reads ("database is locked").
  const nameOf1 = () => {
    try {
      return sqlite(shopDb, 'SELECT name FROM items WHERE id = 1')
    } catch {
      return null
    }
  }
  await app.wait(() => nameOf1() === 'green apple', 10000, `the file still holds ${nameOf1()}`)
  assert.equal(sqlite(shopDb, 'SELECT name FROM items WHERE id = 2'), 'pear')
  await shown('//div[contains(@class,"table-view")]//td[normalize-space()="green apple"]')
})

journey('the main window with two connections and three tabs', async () => {
  await addSqliteConnection('Notes', notesDb)
  await connect('Notes')
  await openFromTree('Notes', ['Default', 'Tables', 'notes'])
  await shown('//div[contains(@class,"table-view")]//td[normalize-space()="first"]')
  assert.deepEqual(await tabTitles(), ['Query 1', 'items', 'notes'])
  mkdirSync(buildDir, { recursive: true })
  screenshot(x.display, join(buildDir, 'real-window.png'))
})

journey('with more tabs than fit, the active tab and "+" stay in view', async () => {
  for (let i = 0; i < 10; i++) await click('.tab-new')
  // A node of the tree opens its table list as the newest tab, at the far end.
  const item = '//div[contains(@class,"connection-item")][.//div[@data-connection="Notes"]]'
  await clickFree(await shown(`${item}//div[contains(@class,"tree-row")][.//span[normalize-space()="Tables"]]`))
  const active = await shown('//div[contains(@class,"tab-item") and contains(@class,"active") and starts-with(@title,"List: ")]')
  const inside = (inner, outer) => inner.x >= outer.x - 1 && inner.x + inner.width <= outer.x + outer.width + 1
  const strip = await (await find('.tabs-scroll')).getRect()
  assert.ok(inside(await active.getRect(), strip), 'the new active tab is scrolled into view')
  const plus = await (await find('.tab-new')).getRect()
  assert.ok(plus.x + plus.width <= 1200, `"+" is on screen (${plus.x})`)
  mkdirSync(buildDir, { recursive: true })
  screenshot(x.display, join(buildDir, 'real-window-tabs.png'))

  // The arrows scroll back to the first tab, which a click then makes active.
  const left = await find('button[title="Scroll Tabs Left"]')
  for (let i = 0; i < 20 && (await left.isEnabled()); i++) {
    await clickFree(left)
    await new Promise((done) => setTimeout(done, 300))
  }
  const first = await find('.tab-item[data-tab-id]')
  assert.ok(inside(await first.getRect(), await (await find('.tabs-scroll')).getRect()), 'the first tab is in view')
  await clickFree(first)
  await app.wait(async () => (await first.getAttribute('class')).includes('active'), 30000, 'the first tab is not active')

  // "+" is still reachable: the new tab is active and shown.
  const count = (await app.findElements(css('.tab-item[data-tab-id]'))).length
  await click('.tab-new')
  await app.wait(async () => (await app.findElements(css('.tab-item[data-tab-id]'))).length === count + 1, 30000, 'no new tab')
  const newest = await find('.tab-item.active')
  assert.ok(inside(await newest.getRect(), await (await find('.tabs-scroll')).getRect()), 'the newest tab is in view')
  for (;;) {
    const closable = await app.findElements(css('.tab-item[title^="List: "] .tab-close'))
    if (closable.length === 0) break
    await clickFree(closable[0])
  }
})

// What has focus in the window's page.
const focusedNow = () =>
  app.executeScript(`
    const el = document.activeElement
    if (!el || el === document.body) return { classes: '' }
    const row = el.matches('[role="treeitem"]') ? el.querySelector(':scope > .tree-row') : el
    return {
      classes: String(el.className),
      role: el.getAttribute('role'),
      name: el.getAttribute('name'),
      connection: el.getAttribute('data-connection'),
      text: row.textContent.trim(),
      expanded: el.getAttribute('aria-expanded'),
      selected: el.getAttribute('aria-selected'),
      inDialog: !!el.closest('[role="dialog"]'),
      inMenu: !!el.closest('[role="menu"]'),
    }`)

const SHIFT_TAB = 'Shift+Tab'
async function keys(...sequence) {
  for (const key of sequence) {
    if (key === SHIFT_TAB) await app.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform()
    else await app.actions().sendKeys(key).perform()
  }
}

// Presses `key` until focus is where `holds` says, as a user tabs along.
async function keyUntil(key, holds, what, most = 80) {
  for (let i = 0; i < most; i++) {
    if (holds(await focusedNow())) return
    await keys(key)
  }
  throw new Error(`${what} was never reached: ${JSON.stringify(await focusedNow())}`)
}

async function focusReaches(holds, what, timeout = 20000) {
  return app.wait(async () => holds(await focusedNow()), timeout, `focus never reached ${what}`)
}

const selectedTab = () => app.executeScript('return document.querySelector(\'[role="tab"][aria-selected="true"]\')?.getAttribute("title") ?? null')

journey('the main journey by keyboard alone', async () => {
  app ??= await driver.launch()
  const keysDb = join(driver.dir, 'keys.db')
  // The user starts in the sidebar's filter field, not inside an editor
  // (where Tab types a tab).
  await click('.sidebar-filter-input')
  sqlite(keysDb, "CREATE TABLE parts(id INTEGER PRIMARY KEY, label TEXT); INSERT INTO parts VALUES (1, 'bolt'); CREATE TABLE bins(id INTEGER PRIMARY KEY, place TEXT); INSERT INTO bins VALUES (1, 'shelf');")
  // The "New Connection" menu: Enter opens it on its first entry, Escape
  // closes it back to its button.
  await keyUntil(Key.TAB, (f) => f.classes.includes('sidebar-new'), 'the New Connection button')
  await keys(Key.ENTER)
  await focusReaches((f) => f.inMenu && f.text === 'MySQL', 'the first entry')
  await keys(Key.ESCAPE)
  await focusReaches((f) => f.classes.includes('sidebar-new'), 'the button again')
  await keys(Key.ARROW_DOWN)
  await focusReaches((f) => f.inMenu && f.text === 'MySQL', 'the menu opened by ArrowDown')
  await keys(Key.ARROW_DOWN, Key.ARROW_DOWN)
  await focusReaches((f) => f.text === 'SQLite', 'SQLite')
  await keys(Key.ENTER)
  // The dialog starts on its first field and keeps Tab inside.
  await focusReaches((f) => f.inDialog && f.name === 'name', 'the first field')
  await keys('Keys')
  await keyUntil(Key.TAB, (f) => f.name === 'host', 'the host field')
  await keys(keysDb)
  for (let i = 0; i < 14; i++) {
    await keys(Key.TAB)
    assert.ok((await focusedNow()).inDialog, `Tab ${i} left the dialog`)
  }
  await keyUntil(Key.TAB, (f) => f.text === 'Save Connection', 'Save Connection')
  await keys(Key.ENTER)
  await find('.sidebar-connection[data-connection="Keys"]')
  await focusReaches((f) => f.classes.includes('sidebar-new'), 'the button that opened the dialog')

  // The connection list: the arrows walk its rows, Enter connects.
  await keyUntil(SHIFT_TAB, (f) => !!f.connection, 'a connection row')
  await keyUntil(Key.ARROW_DOWN, (f) => f.connection === 'Keys', 'the new row', 10)
  await keys(Key.ENTER)
  await find('.sidebar-connection[data-connection="Keys"] .connected-dot')

  // The tree: Right opens and enters, Enter opens the table.
  await find('.connection-item:has([data-connection="Keys"]) [role="treeitem"]')
  await keys(Key.ARROW_RIGHT)
  await focusReaches((f) => f.role === 'treeitem' && f.text === 'Default', 'the tree')
  await keys(Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_RIGHT, Key.ARROW_RIGHT)
  await focusReaches((f) => f.text === 'bins', 'the table node')
  mkdirSync(buildDir, { recursive: true })
  screenshot(x.display, join(buildDir, 'real-window-keyboard-tree.png'))
  await keys(Key.ENTER)
  await app.wait(async () => (await selectedTab()) === 'bins', 30000, 'the table tab is not active')
  await shown('//div[contains(@class,"table-view")]//td[normalize-space()="shelf"]')
  await keys(Key.ARROW_DOWN)
  await focusReaches((f) => f.text === 'parts', 'the next table node')
  await keys(Key.ENTER)
  await app.wait(async () => (await selectedTab()) === 'parts', 30000, 'the second table tab is not active')
  await shown('//div[contains(@class,"table-view")]//td[normalize-space()="bolt"]')

  // The tab strip: Tab enters at the active tab, ArrowLeft moves, Enter picks.
  await keyUntil(Key.TAB, (f) => f.role === 'tab', 'the tab strip')
  const entered = await focusedNow()
  assert.deepEqual([entered.text, entered.selected], ['parts', 'true'])
  await keys(Key.ARROW_LEFT)
  await focusReaches((f) => f.text === 'bins' && f.selected === 'false', 'the tab before')
  screenshot(x.display, join(buildDir, 'real-window-keyboard-tab.png'))
  await keys(Key.ENTER)
  await app.wait(async () => (await selectedTab()) === 'bins', 30000, 'bins is not active')
  await shown('//div[contains(@class,"table-view")]//td[normalize-space()="shelf"]')
})

for (const { label, kind, server, create, query, path } of servers) {
  journey(
    `a cell edited in the real window reaches ${label}`,
    async () => {
      create(server)
      const { host, port, user, password } = server
      await addConnection(kind, { name: label, host, port, user, password, database: dbName })
      await connect(label)
      await openFromTree(label, path)
      await editCell('apple', 'green apple')
      await app.wait(() => query(server, 'SELECT name FROM fruit WHERE id = 1') === 'green apple', 30000, 'the edit did not reach the server')
      assert.equal(query(server, 'SELECT name FROM fruit WHERE id = 2'), 'pear')
    },
    { skip: !server && 'the test command started no server' },
  )
}

test('only an app started with --automation lets a driver take it over', async () => {
  for (const [args, allowed] of [[[], false], [['--automation'], true]]) {
    const target = await driverAtRunningApp(x.display, args)
    try {
      const session = await target.newSession(4000)
      assert.equal(session !== null, allowed, `args ${JSON.stringify(args)}: session ${session}`)
    } finally {
      await target.stop()
    }
  }
})
