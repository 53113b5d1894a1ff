// The history window is a window of its own, with no workspace: "Rerun Query"
// and "Open in Workspace" there act on the main window's tabs and bring the
// main window to the front.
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

test("the history window's Rerun Query and Open in Workspace reach the main window", async () => {
  const file = join(core.dir, 'history-window.db')
  sqlite(file, "CREATE TABLE pets (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO pets VALUES (1, 'rex');")
  await saveSqliteConnection(core, 'hw1', 'History Window', file)
  assert.equal((await core.invoke('save_session', { state: { tabs: [] } })).status, 200)
  const query = 'SELECT name FROM pets WHERE id = 1'
  const entry = { id: 'hw00001', query, timestamp: new Date().toISOString(), connectionId: 'hw1', durationMs: 3, status: 'success', affectedRows: 1, scriptId: 'x' }
  assert.equal((await core.invoke('add_query_history', { entry })).status, 200)

  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  await routeDistOf(context)
  try {
    const main = await openWindow(context, core, 'main')
    await main.evaluate(async () => {
      const t = window.__kavrinTest
      await t.connections.loadConnections()
      t.tabs.createScript('hw1', null, null)
      t.tabs.createScript('hw1', null, null)
    })
    const [firstScript, secondScript] = await eventually(
      () => main.evaluate(() => window.__kavrinTest.tabs.tabs.map((t) => t.id)),
      (ids) => assert.equal(ids.length, 2),
    )
    await eventually(() => main.evaluate(() => window.__kavrinTest.tabs.activeTabId), (v) => assert.equal(v, secondScript))

    const history = await openWindow(context, core, 'history', '/history?window=true')
    const focused = []
    history.on('request', (r) => {
      if (r.url().includes(encodeURIComponent('plugin:window|set_focus'))) focused.push(JSON.parse(r.postData() ?? '{}').label)
    })

    // Rerun Query: a new tab of the main window, holding the query, in front.
    await history.locator('[data-role="history-card"]').first().locator('button[title="Rerun Query"]').click()
    const rerun = await main.waitForFunction(() => {
      const t = window.__kavrinTest.tabs
      const tab = t.tabs.find((x) => x.title === 'Rerun Query')
      return tab && t.activeTabId === tab.id ? tab.content : null
    }, null, { timeout: 15000 })
    assert.equal(await rerun.jsonValue(), query)
    await eventually(() => history.locator('[data-role="history-card"]').count(), (v) => assert.equal(v, 1, 'the history view stays'))

    // Session Scripts lists the main window's tabs; Open in Workspace makes one active there.
    await history.click('[data-view="scripts"]')
    const cards = history.locator('[data-role="session-card"]')
    await cards.nth(2).waitFor({ timeout: 15000 })
    const mainTabs = await main.evaluate(() => window.__kavrinTest.tabs.tabs.map((t) => ({ id: t.id, title: t.title })))
    const texts = await cards.allInnerTexts()
    assert.equal(texts.length, mainTabs.length)
    mainTabs.forEach((t, i) => assert.ok(texts[i].includes(t.title), `${texts[i]} names ${t.title}`))
    assert.ok(texts.some((t) => t.includes(query)), 'the rerun tab shows its query')
    await cards.nth(mainTabs.findIndex((t) => t.id === firstScript)).locator('button:has-text("Open in Workspace")').click()
    await main.waitForFunction((id) => window.__kavrinTest.tabs.activeTabId === id, firstScript, { timeout: 15000 })

    // Each action brought the main window forward.
    const deadline = Date.now() + 10000
    while (focused.filter((l) => l === 'main').length < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100))
    assert.deepEqual(focused, ['main', 'main'])
  } finally {
    await context.close()
  }
})
