// A MariaDB connection with no default database lists every database after
// work in named ones: a query in one database's tab and a designer save in
// another leave no pooled connection in either, so the refreshed tree still
// shows both.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { mariadb } from './dbclients.mjs'
import { openWindow, startBrowser, startCore } from './support.mjs'

const env = process.env
const stamp = `${process.pid}_${Date.now() % 100000}`
const server = { host: env.KAVRIN_TEST_MYSQL_HOST, port: env.KAVRIN_TEST_MYSQL_PORT, user: env.KAVRIN_TEST_MYSQL_USER, password: env.KAVRIN_TEST_MYSQL_PASSWORD }
const shop = `kav_list_shop_${stamp}`
const hr = `kav_list_hr_${stamp}`

let core
let browser

before(async () => {
  core = await startCore()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await core?.stop()
  if (env.KAVRIN_TEST_MYSQL_PORT) mariadb(server, null, `DROP DATABASE IF EXISTS ${shop}; DROP DATABASE IF EXISTS ${hr};`)
})

test('mySQL: the tree of a connection without a database keeps every database after work in two of them', { skip: !env.KAVRIN_TEST_MYSQL_PORT }, async () => {
  mariadb(server, null, `CREATE DATABASE ${shop}; CREATE DATABASE ${hr}; CREATE TABLE ${shop}.orders (id INT PRIMARY KEY); CREATE TABLE ${hr}.staff (id INT PRIMARY KEY);`)
  const saved = await core.invoke('save_connection', {
    config: { id: 'listing', name: 'Listing', dbType: 'mySQL', sslMode: null, serverVersion: null, group: null, environment: null, ...server, port: Number(server.port), database: null },
  })
  assert.equal(saved.status, 200, JSON.stringify(saved.body))
  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  try {
    const page = await openWindow(context, core, 'main')
    await page.evaluate(async () => {
      const t = window.__kavrinTest
      await t.connections.loadConnections()
      await t.connections.connect('listing')
    })
    const listed = () =>
      page.evaluate(async () => {
        const t = window.__kavrinTest
        await t.connections.refreshObjects('listing')
        return [...new Set((t.connections.connectionObjects.get('listing') ?? []).map((o) => o.catalog))]
      })
    const before = await listed()
    assert.ok(before.includes(shop) && before.includes(hr), JSON.stringify(before))

    // A query in the shop tab, as the editor runs it.
    const ran = await page.evaluate(
      (db) => window.__kavrinTest.invoke('execute_query', { id: 'listing', query: 'SELECT COUNT(*) FROM orders', database: db, schema: null }),
      shop,
    )
    assert.ok(ran, 'the query ran')
    // A designer save in hr.
    await page.evaluate((db) => window.__kavrinTest.tabs.createTable('listing', db, null), hr)
    await page.locator('[data-view="table-designer"] [data-role="column-row"]').first().waitFor()
    await page.fill('[data-field="table-name"]', 'visits')
    const tabId = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
    await page.click('[data-view="table-designer"] [data-action="save"]')
    await page.waitForFunction((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id)?.title === 'Edit: visits', tabId, { timeout: 15000 })
    assert.equal(mariadb(server, hr, "SHOW TABLES LIKE 'visits';"), 'visits')

    // Every listing after that still holds both databases, whichever pooled connection serves it.
    for (let i = 0; i < 4; i++) {
      const now = await listed()
      assert.ok(now.includes(shop) && now.includes(hr), `listing ${i}: ${JSON.stringify(now)}`)
    }
    // The tree shows both (the connection opens expanded).
    if ((await page.locator('.connection-tree').count()) === 0) await page.click('.sidebar-connection[data-connection="Listing"]')
    await page.locator(`.connection-tree .tree-row:has-text("${shop}")`).waitFor()
    await page.locator(`.connection-tree .tree-row:has-text("${hr}")`).waitFor()
  } finally {
    await context.close()
  }
})
