// The query history end to end on SQLite: three runs found in the editor's
// execution history and in the history window; one opened in the detail
// window, copied, and pasted into another tab of the main window.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { sqlite } from './dbclients.mjs'
import { openWindow, startBrowser, startCore, waitForPageValue, eventually } from './support.mjs'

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

const QUERIES = ["SELECT name FROM pets WHERE id = 1", "SELECT count(*) AS n FROM pets", "SELECT * FROM no_such_table"]

test('three runs in the execution history and the history window; the detail window copies and pastes', async () => {
  const file = join(core.dir, 'history.db')
  sqlite(file, "CREATE TABLE pets (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO pets VALUES (1, 'rex'), (2, 'tom');")
  const saved = await core.invoke('save_connection', {
    config: { id: 'hist1', name: 'History Pets', dbType: 'sqlite', host: file, port: 0, user: '', password: null, database: null, sslMode: null, serverVersion: null, group: null, environment: null },
  })
  assert.equal(saved.status, 200, JSON.stringify(saved.body))
  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: core.origin })
  try {
    const page = await openWindow(context, core, 'main')
    await page.evaluate(async () => {
      const t = window.__kavrinTest
      await t.connections.loadConnections()
      await t.connections.connect('hist1')
      t.tabs.createScript('hist1', null, null)
    })
    const tabId = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
    const tab = page.locator(`[data-tab-content="${tabId}"]`)
    await tab.locator('.monaco-editor .view-lines').waitFor({ timeout: 20000 })
    for (const sql of QUERIES) {
      await page.evaluate((text) => window.__kavrinTest.setEditorText(text), sql)
      await page.evaluate(async (id) => {
        const { query } = await window.__kavrinTest.stores()
        await query.executeQueryInTab(id)
      }, tabId)
    }

    // The editor's panel: this tab's runs, newest first, the failed one marked.
    await tab.locator('button[title="Query History"]').click()
    const items = tab.locator('[data-panel="history"] [data-role="history-entry"]')
    await items.nth(2).waitFor({ timeout: 10000 })
    const texts = await items.allInnerTexts()
    assert.deepEqual(texts.map((t) => QUERIES.find((q) => t.includes(q))), [...QUERIES].reverse())
    assert.match(texts[0], /Failed/)
    assert.match(texts[1], /rows/)

    // The history window lists the same runs and searches the query text.
    const historyPage = await openWindow(context, core, 'history', '/history?window=true')
    const cards = historyPage.locator('[data-role="history-card"]')
    await cards.nth(2).waitFor({ timeout: 10000 })
    await eventually(() => historyPage.locator('button:has-text("Back to Workspace")').count(), (v) => assert.equal(v, 0))
    const cardTexts = await cards.allInnerTexts()
    for (const q of QUERIES) assert.ok(cardTexts.some((t) => t.includes(q)), `${q} missing`)
    assert.match(cardTexts[0], /no such table/)
    await historyPage.fill('input[placeholder="Search history..."]', 'COUNT(*)')
    await historyPage.waitForFunction(() => document.querySelectorAll('[data-role="history-card"]').length === 1)
    await historyPage.fill('input[placeholder="Search history..."]', 'History Pets')
    await historyPage.waitForSelector('text=No query history found')
    await historyPage.fill('input[placeholder="Search history..."]', '')
    await historyPage.waitForSelector('[data-role="history-card"] >> nth=2')
    await historyPage.screenshot({ path: join(import.meta.dirname, '..', '..', 'build', 'history-window.png') })
    await historyPage.close()

    // Choosing a run opens the detail window, which receives it once it listens.
    const popupOpened = context.waitForEvent('page')
    await items.nth(1).click()
    const popup = await popupOpened
    await popup.waitForSelector('[data-role="query"]', { timeout: 15000 })
    await eventually(() => popup.locator('[data-role="query"]').innerText(), (v) => assert.equal(v, QUERIES[1]))
    await eventually(() => popup.locator('.detail-rows').innerText(), (v) => assert.match(v, /Success/))

    // A second run reaches the open popup directly.
    await items.nth(0).click()
    await popup.waitForFunction((q) => document.querySelector('[data-role="query"]')?.textContent === q, QUERIES[2], { timeout: 10000 })
    await eventually(() => popup.locator('[data-role="error"]').innerText(), (v) => assert.match(v, /no such table/))

    await popup.click('button:has-text("Copy")')
    await popup.waitForSelector('text=Copied to clipboard')
    await eventually(() => popup.evaluate(() => navigator.clipboard.readText()), (v) => assert.equal(v, QUERIES[2]))

    // Paste at Pointer lands in the main window's active editor, another tab.
    await page.evaluate(() => window.__kavrinTest.tabs.createScript('hist1', null, null))
    const otherId = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
    assert.notEqual(otherId, tabId)
    await page.locator(`[data-tab-content="${otherId}"] .monaco-editor .view-lines`).waitFor({ timeout: 20000 })
    await popup.click('button:has-text("Paste at Pointer")')
    await waitForPageValue(
      page,
      (q) => window.__kavrinTest.editorTexts().then((texts) => texts[texts.length - 1] === q),
      QUERIES[2],
      { timeout: 10000 },
    )
    // ...and only there: the first tab keeps its own text.
    const original = await page.evaluate((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id).content, tabId)
    assert.equal(original, QUERIES[2])

    // Remove clears the popup only; the history still holds the run.
    popup.once('dialog', (d) => void d.accept())
    await popup.click('button[title="Remove Record"]')
    await popup.waitForSelector('text=Waiting for query data...')
    const history = await core.invoke('get_query_history')
    assert.equal(history.body.ok.filter((e) => e.scriptId === tabId).length, 3)
  } finally {
    await context.close()
  }
})
