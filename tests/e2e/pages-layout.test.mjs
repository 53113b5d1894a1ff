// Layout at a 1200 px window: the designer's last columns stand beside the
// pinned Actions column, not under it, with every header whole; a lint
// message on line 1 opens below its line, whole, not under the tab strip.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, saveSqliteConnection, startBrowser, startCore, waitForPageValue } from './support.mjs'

const shot = (name) => join(import.meta.dirname, '..', '..', 'build', name)
let core
let browser
let file

before(async () => {
  core = await startCore()
  browser = await startBrowser()
  file = join(core.dir, 'layout.db')
  sqlite(file, "CREATE TABLE wide_people (id INTEGER PRIMARY KEY, full_name TEXT COLLATE NOCASE DEFAULT 'x', email TEXT, team_id INT);")
  await saveSqliteConnection(core, 'layout1', 'Layout', file)
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

async function mainPage() {
  assert.equal((await core.invoke('save_session', { state: { tabs: [] } })).status, 200)
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } })
  await routeDistOf(context)
  const page = await openWindow(context, core, 'main')
  await page.evaluate(async () => {
    const t = window.__kavrinTest
    await t.connections.loadConnections()
    await t.connections.connect('layout1')
  })
  return { context, page }
}

test('the designer at 1200 px shows Collation and Comment beside the pinned Actions column', async () => {
  const { context, page } = await mainPage()
  try {
    await page.evaluate(() => window.__kavrinTest.tabs.editTable('layout1', 'wide_people', null, null))
    await page.locator('[data-view="table-designer"] [data-role="column-row"]').nth(3).waitFor()
    const headers = await waitForPageValue(page, () => {
      const cells = [...document.querySelectorAll('[data-view="table-designer"] .column-grid th')]
      const boxes = cells.map((th) => ({ label: th.textContent.trim(), left: th.getBoundingClientRect().left, right: th.getBoundingClientRect().right, cut: th.scrollWidth > th.clientWidth }))
      const actions = boxes.find((b) => b.label === 'Actions')
      // Once the grid has fitted itself to its room.
      return actions && boxes.every((b) => b === actions || b.right <= actions.left + 0.5) ? boxes : null
    }).catch(() => assert.fail('columns lie under the Actions column'))
    assert.deepEqual(headers.filter((h) => h.cut).map((h) => h.label), [])
    await page.screenshot({ path: shot('designer-1200.png') })
  } finally {
    await context.close()
  }
})

test('a lint message on line 1 is shown whole below its line', async () => {
  const { context, page } = await mainPage()
  try {
    await page.evaluate(() => window.__kavrinTest.tabs.createScript('layout1', null, null))
    const tabId = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
    const tab = page.locator(`[data-tab-content="${tabId}"]`)
    await tab.locator('.monaco-editor .view-lines').waitFor({ timeout: 20000 })
    await page.evaluate(() => window.__kavrinTest.setEditorText('SELECT * FROM no_such_table_here'))
    await waitForPageValue(page, async () => (await window.__kavrinTest.lintMarkers()).length > 0)
    const squiggle = tab.locator('[class*="squiggly-"]').first()
    await squiggle.waitFor({ timeout: 10000 })
    const mark = await squiggle.boundingBox()
    await page.mouse.move(mark.x + mark.width / 2, mark.y + mark.height / 2)
    const hover = page.locator('.monaco-hover:not(.hidden)', { hasText: 'no_such_table_here' }).first()
    await hover.waitFor({ timeout: 10000 })
    const box = await waitForPageValue(page, () => {
      const h = [...document.querySelectorAll('.monaco-hover:not(.hidden)')].find((e) => e.textContent.includes('no_such_table_here'))
      const r = h?.getBoundingClientRect()
      return r && r.height > 0 ? { top: r.top, bottom: r.bottom, left: r.left, right: r.right } : null
    })
    assert.ok(box.top >= mark.y + mark.height - 1, `the hover opens below line 1: ${JSON.stringify(box)}`)
    // Nothing lies over its text: the top and the bottom of the box are the hover's own.
    for (const y of [box.top + 4, box.bottom - 4]) {
      const inHover = await page.evaluate(([x, y]) => !!document.elementFromPoint(x, y)?.closest('.monaco-hover'), [box.left + 20, y])
      assert.ok(inHover, `the hover is covered at y=${y}`)
    }
    await page.screenshot({ path: shot('lint-hover-line1.png') })
  } finally {
    await context.close()
  }
})
