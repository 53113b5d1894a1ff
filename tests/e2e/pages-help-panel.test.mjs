// The SQL help panel only hides when it is closed: shown again, it has kept
// its dialect, search, open tab and the table definitions it loaded, which
// are not asked for again.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, saveSqliteConnection, startBrowser, startCore, eventually } from './support.mjs'

let core
let browser

before(async () => {
  core = await startCore()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

test('the help panel keeps its dialect, search, tab and loaded tables across close and open', async () => {
  const file = join(core.dir, 'help.db')
  sqlite(file, 'CREATE TABLE orders (id INTEGER PRIMARY KEY, created_at INTEGER, note TEXT);')
  await saveSqliteConnection(core, 'help1', 'Help', file)
  assert.equal((await core.invoke('save_session', { state: { tabs: [] } })).status, 200)
  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  await routeDistOf(context)
  try {
    const page = await openWindow(context, core, 'main')
    const definitionCalls = []
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/ipc/get_table_definition') definitionCalls.push(r.postData())
    })
    await page.evaluate(async () => {
      const t = window.__kavrinTest
      await t.connections.loadConnections()
      await t.connections.connect('help1')
      t.tabs.createScript('help1', null, null)
    })
    const tabId = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
    const tab = page.locator(`[data-tab-content="${tabId}"]`)
    await tab.locator('.monaco-editor .view-lines').waitFor({ timeout: 20000 })
    await page.evaluate(() => window.__kavrinTest.setEditorText('SELECT * FROM orders'))

    const toggle = tab.locator('button[title="SQL Help Center (Ctrl+H)"]')
    const panel = tab.locator('[data-role="sql-help"]')
    await toggle.click()
    await panel.waitFor()
    await panel.locator('select').selectOption('mySQL')
    await panel.locator('input[placeholder="Tìm kiếm cú pháp..."]').fill('json')
    const snippets = await panel.locator('.snippet').count()
    assert.ok(snippets > 0)
    await panel.locator('.help-tabs button', { hasText: 'Ngữ cảnh' }).click()
    await panel.locator('.table-card[data-table="orders"] .column-name', { hasText: 'created_at' }).waitFor({ timeout: 15000 })
    assert.equal(definitionCalls.length, 1)

    await panel.locator('button[title="Close Help"]').click()
    await panel.waitFor({ state: 'hidden' })
    await toggle.click()
    await panel.waitFor()
    // Shown on the tab it was left on, with the loaded table, not asked for again.
    await panel.locator('.table-card[data-table="orders"] .column-name', { hasText: 'created_at' }).waitFor()
    await eventually(() => panel.locator('select').inputValue(), (v) => assert.equal(v, 'mySQL'))
    assert.equal(definitionCalls.length, 1)
    await panel.locator('.help-tabs button', { hasText: 'Cú pháp' }).click()
    await eventually(() => panel.locator('input[placeholder="Tìm kiếm cú pháp..."]').inputValue(), (v) => assert.equal(v, 'json'))
    await eventually(() => panel.locator('.snippet').count(), (v) => assert.equal(v, snippets))
    assert.equal(definitionCalls.length, 1)
  } finally {
    await context.close()
  }
})
