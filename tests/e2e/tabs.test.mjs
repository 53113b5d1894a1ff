// The tab strip in Chromium against kavrin-headless, with a SQLite file and a
// PostgreSQL schema: tabs grouped by connection, reordered by drag and drop,
// a group collapsed and expanded, middle-click close, the confirmation before
// a tab with unsaved changes closes, and a reload that brings the same tabs
// back with their database and schema.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { psql, sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, startBrowser, startCore, testServer } from './support.mjs'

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
    assert.deepEqual(await tabIds(page), [publicItems, sales, query, notes])

    // A collapsed group shows one summary with its count; a click opens it again.
    await page.click('.tab-group[data-group="Shop"] .tab-group-toggle')
    assert.equal((await page.innerText('.tab-group[data-group="Shop"] .tab-summary')).replace(/\s+/g, ' ').trim(), 'Shop 3')
    assert.equal(await page.locator(`[data-tab-id="${sales}"]`).count(), 0)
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
    await page.waitForTimeout(2600)
    await page.close()
    page = await openWindow(context, core, 'main', '/')
    await page.waitForFunction((n) => window.__kavrinTest.tabs.tabs.length === n, before.length)
    assert.deepEqual(await shape(page), before)
  } finally {
    await context.close()
  }
})
