// The app shell in a real browser against the real core.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { openWindow, startBrowser, startCore, eventually } from './support.mjs'

let core
let browser
let context

before(async () => {
  core = await startCore()
  browser = await startBrowser()
  context = await browser.newContext()
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

test('a theme chosen in one window reaches another', async () => {
  const main = await openWindow(context, core, 'main', '/')
  const settings = await openWindow(context, core, 'settings', '/settings?window=true')
  await main.waitForFunction(() => document.documentElement.classList.contains('dark'))
  await settings.evaluate(() => window.__kavrinTest.ui.setTheme('light'))
  await main.waitForFunction(() => document.documentElement.classList.contains('light'), null, { timeout: 30000 })
  // The event can reach the main window before the settings window has stored the choice.
  await main.waitForFunction(() => localStorage.getItem('theme') === 'light', null, { timeout: 30000 })
  await main.close()
  await settings.close()
})

test('a toast of duration 0 stays until closed', async () => {
  const page = await openWindow(context, core, 'main', '/')
  await page.evaluate(() => window.__kavrinTest.ui.showToast('Stays here', 'info', 0))
  await page.evaluate(() => window.__kavrinTest.ui.showToast('Goes away', 'success', 300))
  await page.waitForTimeout(1000)
  // The short one has gone by now, however busy the page; the other stays.
  await eventually(() => page.locator('.toast-message').allTextContents(), (v) => assert.deepEqual(v, ['Stays here']))
  await page.click('.toast .toast-close')
  await page.waitForSelector('.toast', { state: 'detached' })
  await page.close()
})

test('a confirm message shows an escaped name literally', async () => {
  const page = await openWindow(context, core, 'main', '/')
  const name = 'orders<2024> & "old"'
  await page.evaluate((n) => {
    const { ui, escapeHtml } = window.__kavrinTest
    ui.showConfirm('Drop table', `Drop <strong class="confirm-name">${escapeHtml(n)}</strong>?`, 'danger', null)
  }, name)
  await eventually(() => page.locator('.confirm-name').textContent(), (v) => assert.equal(v, name))
  await page.getByRole('button', { name: 'Confirm' }).click()
  await page.waitForSelector('.confirm-overlay', { state: 'detached' })
  await page.close()
})

test('the start page offers every kind of connection', async () => {
  const page = await openWindow(context, core, 'main', '/')
  const cards = await page.locator('.welcome-card').allTextContents()
  assert.deepEqual(cards.map((c) => c.trim()), ['MySQL', 'PostgreSQL', 'SQL Server', 'SQLite', 'Oracle', 'MongoDB'])
  await page.close()
})

test('a context menu opened 20 px from the right edge moves inside the window', async () => {
  const page = await openWindow(context, core, 'main', '/')
  await page.setViewportSize({ width: 1200, height: 900 })
  await page.evaluate(() => {
    window.__menu = window.__kavrinTest.enableContextMenu(['Open', '-Rename', 'Delete'])
  })
  const x = 1200 - 20
  await page.mouse.click(x, 200, { button: 'right' })
  const menu = page.locator('.context-menu')
  await menu.waitFor()
  // Past the zero-delay start of the outside listeners: the right click
  // that opened the menu has not closed it.
  await page.waitForTimeout(100)
  await eventually(() => menu.count(), (v) => assert.equal(v, 1))
  const box = await menu.boundingBox()
  assert.ok(box.width >= 180, `menu is ${box.width} px wide`)
  assert.equal(Math.round(box.x + box.width), 1200 - 10)
  assert.equal(Math.round(box.y), 200)
  // A disabled item neither runs nor closes the menu (it is marked
  // aria-disabled, so the click is forced past Playwright's own check).
  await page.getByRole('menuitem', { name: 'Rename' }).click({ force: true })
  await eventually(() => menu.count(), (v) => assert.equal(v, 1))
  await page.getByRole('menuitem', { name: 'Delete' }).click()
  await menu.waitFor({ state: 'detached' })
  await eventually(() => page.evaluate(() => [...window.__menu.chosen]), (v) => assert.deepEqual(v, ['Delete']))
  // A press outside closes it without running anything.
  await page.mouse.click(600, 400, { button: 'right' })
  await menu.waitFor()
  await page.waitForTimeout(50)
  await page.mouse.click(100, 100)
  await menu.waitFor({ state: 'detached' })
  await eventually(() => page.evaluate(() => [...window.__menu.chosen]), (v) => assert.deepEqual(v, ['Delete']))
  await page.close()
})

test('the start page lists the first five of seven saved connections', async (t) => {
  const probe = await core.invoke('get_connections')
  if (probe.body?.err?.startsWith('Command get_connections ')) {
    t.skip(`the saved-connection commands are not in this build: ${probe.body.err}`)
    return
  }
  const kinds = ['mySQL', 'postgreSQL', 'sqlite', 'sqlServer', 'mongoDB', 'oracle', 'mySQL']
  for (let i = 0; i < 7; i++) {
    const config = {
      id: `c${i}`,
      name: `Conn <${i}> & co`,
      dbType: kinds[i],
      host: `host${i}.example`,
      port: 3306,
      user: `user${i}`,
      password: null,
      database: null,
      sslMode: null,
      serverVersion: null,
      group: null,
      environment: null,
    }
    const saved = await core.invoke('save_connection', { config })
    assert.equal(saved.body?.err, undefined, JSON.stringify(saved.body))
  }
  const page = await openWindow(context, core, 'main', '/')
  const rows = page.locator('.welcome-recent-row')
  await rows.first().waitFor()
  await eventually(() => rows.count(), (v) => assert.equal(v, 5))
  const names = await page.locator('.welcome-recent-name').allTextContents()
  assert.deepEqual(names, [0, 1, 2, 3, 4].map((i) => `Conn <${i}> & co`))
  const addresses = await page.locator('.welcome-recent-address').allTextContents()
  assert.equal(addresses[0].trim(), 'user0@host0.example')
  await eventually(() => page.locator('.welcome-recent-row').nth(1).locator('.welcome-recent-bar.postgresql').count(), (v) => assert.ok(v))
  await page.close()
})

test('the security item names no command and is refused', async () => {
  const r = await core.invoke('open_security')
  assert.deepEqual(r.body, { err: 'Command open_security not found' })
})
