// The main window end to end in Chromium against kavrin-headless: two saved
// connections, three tabs, a query typed and run in the editor and shown in
// the result grid, and the same tabs back after a reload.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { openWindow, sessionSaved, startBrowser, startCore, waitForPageValue } from './support.mjs'

test('main window: connections, tabs, a query in the editor and the session after a reload', async () => {
  const core = await startCore()
  const browser = await startBrowser()
  try {
    const dbA = join(core.dir, 'shop.db')
    const dbB = join(core.dir, 'notes.db')
    execFileSync('sqlite3', [dbA, "CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1,'apple'),(2,'pear');"])
    execFileSync('sqlite3', [dbB, 'CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);'])
    const config = (id, name, host) => ({ id, name, dbType: 'sqlite', host, port: 0, user: '', password: null, database: null, sslMode: null, serverVersion: null, group: null, environment: null })
    for (const c of [config('shopdb1', 'Shop', dbA), config('notesdb1', 'Notes', dbB)]) {
      const r = await core.invoke('save_connection', { config: c })
      assert.equal(r.status, 200, JSON.stringify(r.body))
    }

    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    let page = await openWindow(context, core, 'main')
    await page.evaluate(async () => {
      const t = window.__kavrinTest
      await t.connections.loadConnections()
      await t.connections.connect('shopdb1')
      t.connections.setActiveContext?.('shopdb1', null, null)
      t.tabs.openTable('shopdb1', 'items', null, null)
      t.tabs.openQueryTab()
    })
    await page.waitForFunction(() => window.__kavrinTest.tabs.tabs.length === 2)
    // The editor of the query tab takes a statement and runs it.
    await waitForPageValue(page, async () => (await window.__kavrinTest.editorTexts()).length > 0, null, { timeout: 20000 })
    await page.evaluate(() => window.__kavrinTest.setEditorText("SELECT name FROM items WHERE id = 2"))
    await page.evaluate(async () => {
      const { query, tabs } = await window.__kavrinTest.stores()
      await query.executeQueryInTab(tabs.activeTabId)
    })
    await page.waitForSelector('.result-pane tr[data-row="0"] td:not(.action-col)', { timeout: 20000 })
    const cell = await page.locator('.result-pane tr[data-row="0"] td:not(.action-col)').first().innerText()
    assert.equal(cell.trim(), 'pear')

    await page.evaluate(async () => {
      const t = window.__kavrinTest
      await t.connections.connect('notesdb1')
      t.tabs.openTable('notesdb1', 'notes', null, null)
    })
    await page.waitForFunction(() => window.__kavrinTest.tabs.tabs.length === 3)
    await page.screenshot({ path: join(import.meta.dirname, '..', '..', 'build', 'main-window.png') })
    const before = await page.evaluate(() => window.__kavrinTest.tabs.tabs.map((t) => t.id))

    // The session is saved two seconds after the last change; a reload restores it.
    await sessionSaved(core, before)
    await page.close()
    page = await openWindow(context, core, 'main')
    await page.waitForFunction((n) => window.__kavrinTest.tabs.tabs.length === n, before.length, { timeout: 20000 })
    const after = await page.evaluate(() => window.__kavrinTest.tabs.tabs.map((t) => t.id))
    assert.deepEqual(after, before)
  } finally {
    await browser.close()
    await core.stop()
  }
})
