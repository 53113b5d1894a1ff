// The app shell in a real browser against the real core.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { openWindow, startBrowser, startCore } from './support.mjs'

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
  await main.waitForFunction(() => document.documentElement.classList.contains('light'), null, { timeout: 5000 })
  assert.equal(await main.evaluate(() => localStorage.getItem('theme')), 'light')
  await main.close()
  await settings.close()
})

test('a toast of duration 0 stays until closed', async () => {
  const page = await openWindow(context, core, 'main', '/')
  await page.evaluate(() => window.__kavrinTest.ui.showToast('Stays here', 'info', 0))
  await page.evaluate(() => window.__kavrinTest.ui.showToast('Goes away', 'success', 300))
  await page.waitForTimeout(1000)
  const texts = await page.locator('.toast-message').allTextContents()
  assert.deepEqual(texts, ['Stays here'])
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
  assert.equal(await page.locator('.confirm-name').textContent(), name)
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

test('the security item names no command and is refused', async () => {
  const r = await core.invoke('open_security')
  assert.deepEqual(r.body, { err: 'Command open_security not found' })
})
