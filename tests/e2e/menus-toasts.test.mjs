// Menus opened from the keyboard open beside what they belong to, and toasts
// leave the grid's pager and footer buttons free, in both themes; the
// screenshots of each are left in build/.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { sqlite } from './dbclients.mjs'
import { openWindow, startBrowser, startCore, eventually } from './support.mjs'

const shots = join(import.meta.dirname, '..', '..', 'build')
let core
let browser

before(async () => {
  core = await startCore()
  browser = await startBrowser()
  mkdirSync(shots, { recursive: true })
  const file = join(core.dir, 'menus.db')
  sqlite(file, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2500) INSERT INTO items SELECT n, 'item ' || n FROM s;")
  const r = await core.invoke('save_connection', {
    config: { id: 'menus', name: 'Menus', dbType: 'sqlite', host: file, port: 0, user: '', password: null, database: null, sslMode: null, serverVersion: null, group: null, environment: null },
  })
  assert.equal(r.status, 200, JSON.stringify(r.body))
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

async function mainPage(context, theme) {
  const cleared = await core.invoke('save_session', { state: { tabs: [] } })
  assert.equal(cleared.status, 200, JSON.stringify(cleared.body))
  const page = await openWindow(context, core, 'main')
  await page.evaluate(async (theme) => {
    const t = window.__kavrinTest
    t.ui.setTheme(theme)
    await t.connections.loadConnections()
    await t.connections.connect('menus')
  }, theme)
  await page.waitForFunction((theme) => document.documentElement.classList.contains(theme), theme)
  return page
}

const boxOf = (locator) => locator.boundingBox()
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height

for (const theme of ['dark', 'light']) {
  test(`${theme}: a connection menu opened from the keyboard opens at its button`, async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 850 } })
    try {
      const page = await mainPage(context, theme)
      const button = page.locator('.sidebar-connection[data-connection="Menus"] .connection-menu-btn')
      await button.focus()
      await page.keyboard.press('Enter')
      const menu = page.locator('.popup-menu.shown[data-menu="connection"]')
      await menu.waitFor()
      const at = await boxOf(button)
      const box = await boxOf(menu)
      // Under the button, not in the window's corner.
      assert.ok(Math.abs(box.y - (at.y + at.height)) <= 6, `menu top ${box.y}, button bottom ${at.y + at.height}`)
      assert.ok(box.x >= at.x - box.width && box.x <= at.x + at.width, `menu left ${box.x}, button ${at.x}`)
      await page.screenshot({ path: join(shots, `menu-keyboard-${theme}.png`) })
      await page.keyboard.press('Escape')
      await page.mouse.click(700, 400)

      // The menu key on the focused button opens the same menu beside it.
      await button.focus()
      await page.keyboard.press('Shift+F10')
      await menu.waitFor()
      const again = await boxOf(menu)
      assert.ok(again.y > at.y - again.height && again.y < at.y + at.height + 40, `menu top ${again.y}`)
      assert.ok(again.x + again.width > at.x - 40 && again.x < at.x + at.width + 40, `menu left ${again.x}`)
    } finally {
      await context.close()
    }
  })

  test(`${theme}: toasts leave the grid's pager and footer buttons free`, async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 850 } })
    try {
      const page = await mainPage(context, theme)
      await page.evaluate(() => window.__kavrinTest.tabs.openTable('menus', 'items', 'main', null))
      await page.locator('.table-view tr[data-row="0"]').first().waitFor({ timeout: 15000 })
      const footer = page.locator('.table-view .grid-footer').first()
      await footer.locator('button[title="Last Page"]').waitFor()
      await page.evaluate(() => {
        const ui = window.__kavrinTest.ui
        ui.showToast('Table "items" altered successfully.', 'success', 0)
        ui.showToast('A longer message that wraps onto a second line, as an error text from the server would do.', 'error', 0)
      })
      const toasts = page.locator('.toast')
      await toasts.nth(1).waitFor()
      // The toasts slide in: their places are measured once no transition runs.
      await page.waitForFunction(() => document.getAnimations().length === 0)
      const toastBoxes = await Promise.all([0, 1].map((i) => boxOf(toasts.nth(i))))
      for (const button of await footer.locator('button').all()) {
        const b = await boxOf(button)
        for (const t of toastBoxes) assert.ok(!overlaps(t, b), `a toast covers ${await button.getAttribute('title')}`)
      }
      // A user clicks the pager with the toasts still shown.
      await footer.locator('button[title="Next Page"]').click({ timeout: 3000 })
      await page.waitForFunction(() => /Page 2/.test(document.querySelector('.table-view .grid-footer .page-label')?.textContent ?? ''))
      await page.screenshot({ path: join(shots, `grid-footer-toasts-${theme}.png`) })
    } finally {
      await context.close()
    }
  })
}

test("the grid's pager stops at the last page", async () => {
  const context = await browser.newContext({ viewport: { width: 1400, height: 850 } })
  try {
    const page = await mainPage(context, 'dark')
    await page.evaluate(() => window.__kavrinTest.tabs.openTable('menus', 'items', 'main', null))
    const footer = page.locator('.table-view .grid-footer').first()
    const firstId = page.locator('.table-view tr[data-row="0"] td:nth-child(2)').first()
    await firstId.waitFor({ timeout: 15000 })
    const label = footer.locator('.page-label')
    const next = footer.locator('button[title="Next Page"]')
    const last = footer.locator('button[title="Last Page"]')
    await last.click()
    await page.waitForFunction(() => /Page 3 of 3/.test(document.querySelector('.table-view .grid-footer .page-label')?.textContent ?? ''))
    await page.waitForFunction(() => document.querySelector('.table-view tr[data-row="0"] td:nth-child(2)')?.textContent?.trim() === '2001')
    // On the last page there is no page after it to go to.
    await eventually(() => next.isDisabled(), (v) => assert.equal(v, true))
    await eventually(() => last.isDisabled(), (v) => assert.equal(v, true))
    await footer.locator('button[title="Previous Page"]').click()
    await page.waitForFunction(() => document.querySelector('.table-view tr[data-row="0"] td:nth-child(2)')?.textContent?.trim() === '1001')
    await eventually(() => label.textContent(), (v) => assert.match(v, /Page 2 of 3/))
    await eventually(() => next.isDisabled(), (v) => assert.equal(v, false))
  } finally {
    await context.close()
  }
})
