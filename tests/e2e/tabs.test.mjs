// The tab strip in Chromium against kavrin-headless, with a SQLite file and a
// PostgreSQL schema: tabs grouped by connection, reordered by drag and drop,
// a group collapsed and expanded, middle-click close, the confirmation before
// a tab with unsaved changes closes, and a reload that brings the same tabs
// back with their database and schema.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { psql, sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, sessionSaved, startBrowser, startCore, testServer, eventually } from './support.mjs'

const pgServer = testServer('KAVRIN_TEST_PG')
const db = `tabs_${process.pid}_${Date.now().toString(36)}`

let core
let browser

before(async () => {
  core = await startCore()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await core?.stop()
  if (pgServer) psql(pgServer, null, `DROP DATABASE IF EXISTS ${db} WITH (FORCE);`)
})

const tabIds = (page) => page.evaluate(() => window.__kavrinTest.tabs.tabs.map((t) => t.id))

test('tabs: grouped, reordered, collapsed, closed with a confirmation, and restored after a reload', { skip: !pgServer && 'no PostgreSQL server (run under scripts/services.sh)' }, async () => {
  const file = join(core.dir, 'notes.db')
  sqlite(file, 'CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);')
  psql(pgServer, null, `CREATE DATABASE ${db};`)
  psql(pgServer, db, 'CREATE SCHEMA sales; CREATE TABLE sales.items (id INT PRIMARY KEY); CREATE TABLE public.items (id INT PRIMARY KEY);')
  const configs = [
    { id: 'notesfile', name: 'Notes', dbType: 'sqlite', host: file, port: 0, user: '' },
    { id: 'shoppg', name: 'Shop', dbType: 'postgreSQL', host: pgServer.host, port: pgServer.port, user: pgServer.user, password: pgServer.password ?? '', database: db },
  ]
  for (const config of configs) assert.equal((await core.invoke('save_connection', { config })).status, 200)

  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await routeDistOf(context)
  try {
    let page = await openWindow(context, core, 'main', '/')
    await page.evaluate(async (database) => {
      const { connections, tabs } = window.__kavrinTest
      await connections.loadConnections()
      await connections.connect('shoppg')
      await connections.connect('notesfile')
      tabs.openTable('shoppg', 'items', database, 'sales')
      tabs.openQueryTab() // takes the active tab's connection, database and schema
      tabs.openTable('shoppg', 'items', database, 'public')
      tabs.openTable('notesfile', 'notes', null, null)
    }, db)
    const sales = `table-shoppg-${db}-sales-items`
    const publicItems = `table-shoppg-${db}-public-items`
    const notes = 'table-notesfile---notes'
    const query = (await tabIds(page))[1]
    assert.deepEqual(await tabIds(page), [sales, query, publicItems, notes])
    assert.deepEqual(await page.locator('.tab-group').evaluateAll((gs) => gs.map((g) => g.dataset.group)), ['Shop', 'Notes'])

    // Drag the public table onto the first tab: it takes that place.
    await page.dragAndDrop(`[data-tab-id="${publicItems}"]`, `[data-tab-id="${sales}"]`)
    await eventually(() => tabIds(page), (v) => assert.deepEqual(v, [publicItems, sales, query, notes]))

    // A collapsed group shows one summary with its count; a click opens it again.
    await page.click('.tab-group[data-group="Shop"] .tab-group-toggle')
    await eventually(async () => (await page.innerText('.tab-group[data-group="Shop"] .tab-summary')).replace(/\s+/g, ' ').trim(), (v) => assert.equal(v, 'Shop 3'))
    await eventually(() => page.locator(`[data-tab-id="${sales}"]`).count(), (v) => assert.equal(v, 0))
    await page.click('.tab-group[data-group="Shop"] .tab-summary')
    await page.locator(`[data-tab-id="${sales}"]`).waitFor()

    // Middle-click closes a clean tab at once.
    await page.click(`[data-tab-id="${notes}"]`, { button: 'middle' })
    assert.deepEqual(await tabIds(page), [publicItems, sales, query])

    // A tab with unsaved changes asks first: declined it stays, accepted it goes.
    await page.evaluate((id) => {
      const tab = window.__kavrinTest.tabs.tabs.find((t) => t.id === id)
      tab.content = 'SELECT 1'
      tab.isDirty = true
    }, publicItems)
    await page.locator(`[data-tab-id="${publicItems}"] .tab-dirty`).waitFor()
    const asked = []
    let answer = false
    page.on('dialog', (d) => {
      asked.push(d.message())
      void (answer ? d.accept() : d.dismiss())
    })
    await page.click(`[data-tab-id="${publicItems}"] .tab-close`)
    assert.deepEqual(await tabIds(page), [publicItems, sales, query])
    answer = true
    await page.click(`[data-tab-id="${publicItems}"] .tab-close`)
    assert.deepEqual(await tabIds(page), [sales, query])
    assert.deepEqual(asked, Array(2).fill('You have unsaved changes in "items". Are you sure you want to close it?'))

    // Saved two seconds after the last change; a reload brings them back.
    const shape = (p) =>
      p.evaluate(() => window.__kavrinTest.tabs.tabs.map((t) => ({ id: t.id, type: t.type, database: t.database ?? null, schema: t.schema ?? null })))
    const before = await shape(page)
    assert.deepEqual(before.map((t) => [t.database, t.schema]), [[db, 'sales'], [db, 'sales']])
    await sessionSaved(core, before.map((t) => t.id))
    await page.close()
    page = await openWindow(context, core, 'main', '/')
    await page.waitForFunction((n) => window.__kavrinTest.tabs.tabs.length === n, before.length)
    assert.deepEqual(await shape(page), before)
  } finally {
    await context.close()
  }
})

test('tabs: an overflowing strip keeps the active tab and "+" in view, and scrolls by wheel and buttons', async () => {
  const file = join(core.dir, 'many.db')
  sqlite(file, 'CREATE TABLE t(id INTEGER PRIMARY KEY);')
  const config = { id: 'manyfile', name: 'Many', dbType: 'sqlite', host: file, port: 0, user: '' }
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
  const context = await browser.newContext({ viewport: { width: 1000, height: 700 } })
  await routeDistOf(context)
  try {
    const page = await openWindow(context, core, 'main', '/')
    await page.evaluate(async () => {
      const { connections, tabs } = window.__kavrinTest
      await connections.loadConnections()
      for (let i = 0; i < 10; i++) tabs.openQueryTab()
      // As a click on a schema in the tree does: a list tab opens at the end.
      tabs.addTab({ id: 'table-list-manyfile--', title: 'List: public', type: 'table_list', connectionId: 'manyfile', metadata: {} })
    })
    const box = (selector) => page.locator(selector).boundingBox()
    const inView = async (selector) => {
      const strip = await box('.tabs-scroll')
      const item = await box(selector)
      return item.x >= strip.x - 1 && item.x + item.width <= strip.x + strip.width + 1
    }
    const scrollLeft = () => page.$eval('.tabs-scroll', (el) => el.scrollLeft)
    await page.waitForFunction(() => {
      const el = document.querySelector('.tabs-scroll')
      return el && el.scrollWidth > el.clientWidth
    })
    await page.locator('.tab-item.active[title="List: public"]').waitFor()
    await page.waitForFunction(() => document.querySelector('.tabs-scroll').scrollLeft > 0)
    assert.ok(await inView('.tab-item.active'), 'the new list tab is in view')
    const plus = await box('button[title="New Query Tab"]')
    assert.ok(plus.x + plus.width <= 1000, '"+" is on screen')
    await page.screenshot({ path: join(process.env.KAVRIN_E2E_SHOTS ?? core.dir, 'tabs-overflow.png') })

    // The left arrow scrolls back; the right one is disabled at the end.
    await eventually(() => page.isDisabled('button[title="Scroll Tabs Right"]'), (v) => assert.equal(v, true))
    const end = await scrollLeft()
    await page.click('button[title="Scroll Tabs Left"]')
    await page.waitForFunction((end) => document.querySelector('.tabs-scroll').scrollLeft < end, end)
    // A vertical wheel over the strip moves it sideways, back to the start.
    await page.mouse.move((await box('.tabs-scroll')).x + 50, (await box('.tabs-scroll')).y + 10)
    await page.mouse.wheel(0, -5000)
    await page.waitForFunction(() => document.querySelector('.tabs-scroll').scrollLeft === 0)
    await eventually(() => page.isDisabled('button[title="Scroll Tabs Left"]'), (v) => assert.equal(v, true))

    // Activating a tab off-screen brings it into view; "+" opens a tab that is shown.
    await page.evaluate(() => window.__kavrinTest.tabs.activateTab('table-list-manyfile--'))
    await page.waitForFunction(() => document.querySelector('.tabs-scroll').scrollLeft > 0)
    assert.ok(await inView('.tab-item.active'))
    const before = await page.locator('.tab-item').count()
    await page.click('button[title="New Query Tab"]')
    await page.waitForFunction((n) => document.querySelectorAll('.tab-item').length === n + 1, before)
    await eventually(() => page.getAttribute('.tab-item.active', 'title'), (v) => assert.match(v, /^Query \d+$/))
    assert.ok(await inView('.tab-item.active'), 'the tab "+" opened is in view')
  } finally {
    await context.close()
  }
})
