// The settings window: every pane's controls reach settings.json or local
// storage and come back after the window is opened again; the theme reaches
// the main window; the Ollama test against a stand-in server.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import { dialogCalls, openWindow, queueDialogAnswers, routeDistOf, startBrowser, startCore, eventually } from './support.mjs'

let core
let browser
let ollama
let silent

const here = dirname(fileURLToPath(import.meta.url))
const shot = (name) => join(here, '..', '..', 'build', name)
const settingsFile = () => JSON.parse(readFileSync(join(core.dir, 'settings.json'), 'utf8'))

async function until(check, what, timeout = 10000) {
  const end = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${server.address().port}`)))
}

before(async () => {
  core = await startCore()
  browser = await startBrowser()
  // An Ollama stand-in that lists two models, and one that never answers.
  ollama = createServer((req, res) => {
    res.setHeader('Content-Type', 'application/json')
    if (req.url === '/api/tags') res.end(JSON.stringify({ models: [{ name: 'qwen2.5:7b' }, { name: 'sqlcoder' }] }))
    else {
      res.statusCode = 404
      res.end('{}')
    }
  })
  ollama.url = await listen(ollama)
  silent = createServer(() => {})
  silent.url = await listen(silent)
})

after(async () => {
  await browser?.close()
  await core?.stop()
  ollama?.close()
  silent?.closeAllConnections?.()
  silent?.close()
})

async function settingsWindow(context, pane) {
  const page = await openWindow(context, core, 'settings', '/settings?window=true')
  const dialogs = []
  page.on('dialog', (d) => {
    dialogs.push(d.message())
    void d.accept()
  })
  if (pane) await page.click(`[data-pane="${pane}"]`)
  return { page, dialogs }
}

async function newContext() {
  const context = await browser.newContext({ viewport: { width: 800, height: 600 } })
  await routeDistOf(context)
  return context
}

// First: a settings window closed by an earlier test frees its label only
// once the core notices its event stream is gone.
test('the sidebar opens the settings window; the theme chosen there reaches the main window', async () => {
  const context = await newContext()
  const main = await openWindow(context, core, 'main', '/')
  const opened = context.waitForEvent('page')
  await main.click('button[title="Settings"]')
  const settings = await opened
  await settings.waitForSelector('[data-pane="display"]')
  await eventually(() => settings.getByText('Back to App').count(), (v) => assert.equal(v, 0))
  await settings.click('[data-pane="display"]')
  await settings.click('[data-theme="light"]')
  await until(async () => (await main.evaluate(() => document.documentElement.className)).includes('light'), 'the main window in the light theme')
  await settings.click('[data-theme="dark"]')
  await until(async () => (await main.evaluate(() => document.documentElement.className)).includes('dark'), 'the main window in the dark theme')
  await context.close()
})

test('general pane: folders from the dialog, the cache lifetime, a refused value, the same values after reopening', async () => {
  const context = await newContext()
  const { page, dialogs } = await settingsWindow(context)
  assert.deepEqual(await page.locator('.settings-nav-item').allInnerTexts(), ['General', 'Display', 'Session & History', 'AI Assistant'])
  await eventually(() => page.getByText('Back to App').count(), (v) => assert.equal(v, 0))
  const ttl = page.locator('input[name="schemaCacheTtl"]')
  await eventually(() => ttl.inputValue(), (v) => assert.equal(v, '60'))

  const dataDir = mkdtempSync(join(tmpdir(), 'kavrin-data-'))
  await queueDialogAnswers(page, dataDir, null)
  await page.click('[data-action="browse-app-data"]')
  await page.click('[data-action="browse-oracle"]')
  await eventually(() => page.inputValue('input[name="appDataPath"]'), (v) => assert.equal(v, dataDir))
  await eventually(() => page.inputValue('input[name="oracleLibDir"]'), (v) => assert.equal(v, ''))
  assert.deepEqual(
    (await dialogCalls(page)).map((c) => c.options),
    [
      { directory: true, multiple: false, title: 'Select App Data Directory' },
      { directory: true, multiple: false, title: 'Select Oracle Client (Instant Client) Directory' },
    ],
  )

  // A cleared lifetime is stored as 0 (no cache); the other settings stay.
  const before = settingsFile()
  await ttl.fill('')
  await page.click('[data-action="save-path"]')
  await until(() => dialogs.length === 1, 'the saved message')
  assert.equal(dialogs[0], 'Settings saved. Some changes may require app restart.')
  const saved = settingsFile()
  assert.deepEqual(saved, { ...before, appDataPath: dataDir, schemaCacheTtl: 0, oracleLibDir: null })

  // A negative lifetime is refused by the core and nothing is written.
  await ttl.fill('-5')
  await page.fill('input[name="oracleLibDir"]', '/opt/oracle')
  await page.click('[data-action="save-oracle"]')
  await until(() => dialogs.length === 2, 'the failure message')
  assert.match(dialogs[1], /^Failed to save settings: invalid args `settings` for command `update_app_settings`/)
  assert.deepEqual(settingsFile(), saved)

  await ttl.fill('15')
  await page.click('[data-action="save-oracle"]')
  await until(() => dialogs.length === 3, 'the second saved message')
  await page.reload()
  await page.waitForSelector('[data-pane-view="general"]')
  await until(async () => (await page.inputValue('input[name="schemaCacheTtl"]')) === '15', 'the stored lifetime')
  await eventually(() => page.inputValue('input[name="appDataPath"]'), (v) => assert.equal(v, dataDir))
  await eventually(() => page.inputValue('input[name="oracleLibDir"]'), (v) => assert.equal(v, '/opt/oracle'))
  assert.equal(settingsFile().schemaCacheTtl, 15)

  await page.screenshot({ path: shot('settings-general.png') })
  // Reached without ?window the view offers the way back to the app.
  await page.goto(`${core.origin}/settings?token=${core.token}`)
  await page.getByText('Back to App').click()
  await page.waitForURL((u) => u.pathname === '/')
  await context.close()
})

test('display pane: the chosen theme is stored and the main window follows', async () => {
  const context = await newContext()
  const main = await openWindow(context, core, 'main', '/')
  const { page } = await settingsWindow(context, 'display')
  const rootClass = (p) => p.evaluate(() => document.documentElement.className)
  for (const theme of ['light', 'dark']) {
    await page.click(`[data-theme="${theme}"]`)
    await eventually(() => page.getAttribute(`[data-theme="${theme}"]`, 'class'), (v) => assert.match(v, /active/))
    await eventually(() => page.evaluate(() => localStorage.getItem('theme')), (v) => assert.equal(v, theme))
    assert.match(await rootClass(page), new RegExp(theme))
    await until(async () => (await rootClass(main)).includes(theme), `the main window in ${theme}`)
  }
  await context.close()
})

test('session and history pane: switches in local storage, limits clamped into settings.json, clearing the history', async () => {
  const context = await newContext()
  const { page, dialogs } = await settingsWindow(context, 'session')
  const storage = (key) => page.evaluate((k) => localStorage.getItem(k), key)

  await page.click('label.settings-switch:has(input[name="enableSessionRestore"])')
  assert.equal(await storage('enableSessionRestore'), 'false')
  await eventually(() => page.locator('input[name="snapshotRetentionLimit"]').count(), (v) => assert.equal(v, 0))
  await page.click('label.settings-switch:has(input[name="enableSnapshots"])')
  assert.equal(await storage('enableSnapshots'), 'true')
  // Typed values beyond the bounds are taken at the bound.
  for (const [name, typed, kept] of [
    ['snapshotRetentionLimit', '150', '100'],
    ['snapshotRetentionDays', '0', '1'],
  ]) {
    if (name === 'snapshotRetentionDays') await page.getByText('Limit by Time (Days)').click()
    const field = page.locator(`input[name="${name}"]`)
    await field.fill(typed)
    await field.press('Tab')
    await eventually(() => field.inputValue(), (v) => assert.equal(v, kept))
    assert.equal(await storage(name), kept)
  }
  assert.equal(await storage('enableSnapshotLimitDays'), 'true')

  // The history limits: one write once the typing pauses, every value within its bounds.
  const total = page.locator('input[name="historyMaxTotal"]')
  await total.fill('5')
  await total.press('Tab')
  await page.getByText('Limit per Connection').click()
  await page.fill('input[name="historyMaxPerConnection"]', '25')
  await page.press('input[name="historyMaxPerConnection"]', 'Tab')
  await eventually(() => page.getByText('Disabled').count(), (v) => assert.equal(v, 1))
  await page.getByText('Retention Lifetime').click()
  for (const [part, value] of [['Days', '2'], ['Hours', '30'], ['Minutes', '5']]) {
    await page.fill(`input[name="historyMaxLifetime${part}"]`, value)
    await page.press(`input[name="historyMaxLifetime${part}"]`, 'Tab')
  }
  const expected = {
    enableHistoryRetentionTotal: true,
    historyMaxTotal: 10,
    enableHistoryRetentionPerConnection: true,
    historyMaxPerConnection: 25,
    enableHistoryRetentionLifetime: true,
    historyMaxLifetimeDays: 2,
    historyMaxLifetimeHours: 23,
    historyMaxLifetimeMinutes: 5,
  }
  const retention = () => Object.fromEntries(Object.keys(expected).map((k) => [k, settingsFile()[k]]))
  await until(() => JSON.stringify(retention()) === JSON.stringify(expected), 'the retention settings in settings.json')
  // A cleared field writes nothing and shows the kept value again.
  await total.fill('')
  await total.press('Tab')
  await eventually(() => total.inputValue(), (v) => assert.equal(v, '10'))

  // Opened again, the pane shows what was stored.
  await page.reload()
  await page.click('[data-pane="session"]')
  await until(async () => (await page.inputValue('input[name="historyMaxPerConnection"]')) === '25', 'the stored per-connection limit')
  await eventually(() => page.inputValue('input[name="historyMaxTotal"]'), (v) => assert.equal(v, '10'))
  await eventually(() => page.inputValue('input[name="historyMaxLifetimeHours"]'), (v) => assert.equal(v, '23'))
  await eventually(() => page.isChecked('input[name="enableSessionRestore"]'), (v) => assert.equal(v, false))
  await eventually(() => page.isChecked('input[name="enableSnapshots"]'), (v) => assert.equal(v, true))
  await eventually(() => page.inputValue('input[name="snapshotRetentionLimit"]'), (v) => assert.equal(v, '100'))
  await page.screenshot({ path: shot('settings-session.png') })
  // The fields write to the settings file a moment after the last change.
  await eventually(() => retention(), (v) => assert.deepEqual(v, expected))

  const entry = { id: 'h1', query: 'SELECT 1', timestamp: new Date().toISOString(), connectionId: 'c1', durationMs: 1, status: 'success', affectedRows: 0, scriptId: null, errorMessage: null }
  assert.equal((await core.invoke('add_query_history', { entry })).status, 200)
  assert.equal((await core.invoke('get_query_history')).body.ok.length, 1)
  await page.click('[data-action="clear-history"]')
  await page.getByText('Query history cleared').waitFor()
  assert.equal(dialogs.at(-1), 'Are you sure you want to clear the query execution history? This cannot be undone.')
  assert.deepEqual((await core.invoke('get_query_history')).body.ok, [])
  await context.close()
})

test('AI pane: the Ollama test, its time-out, the cloud providers, saving, and unsaved edits dropped', async () => {
  mkdirSync(join(core.dir, '.kavrinex', 'models'), { recursive: true })
  writeFileSync(join(core.dir, '.kavrinex', 'models', 'dummy.gguf'), '')
  const context = await newContext()
  const { page } = await settingsWindow(context, 'ai')
  await page.waitForSelector('text=AI Assistant Settings')
  await eventually(() => page.getAttribute('[data-mode="integrated"]', 'class'), (v) => assert.match(v, /active/))

  await page.fill('input[name="ollamaUrl"]', ollama.url)
  await page.fill('input[name="ollamaModel"]', '')
  await page.click('[data-action="test-ollama"]')
  const result = page.locator('[data-role="test-result"]')
  await result.getByText('Successfully connected to Ollama!').waitFor()
  assert.deepEqual(await result.locator('.settings-chip').allInnerTexts(), ['qwen2.5:7b', 'sqlcoder'])
  await eventually(() => page.inputValue('input[name="ollamaModel"]'), (v) => assert.equal(v, 'qwen2.5:7b'))
  await eventually(() => result.getAttribute('class'), (v) => assert.match(v, /success/))

  // A server that never answers: the test gives up and the button works again.
  await page.fill('input[name="ollamaUrl"]', silent.url)
  await page.click('[data-action="test-ollama"]')
  await eventually(() => page.isDisabled('[data-action="test-ollama"]'), (v) => assert.equal(v, true))
  await result.getByText(`No answer from ${silent.url} within 15 seconds`).waitFor({ timeout: 20000 })
  await eventually(() => page.isDisabled('[data-action="test-ollama"]'), (v) => assert.equal(v, false))
  await page.fill('input[name="ollamaUrl"]', ollama.url)

  await page.click('[data-mode="builtin"]')
  await page.getByText('Detected Models (1)').waitFor()
  assert.deepEqual(await page.locator('[data-section="builtin"] .settings-chip').allInnerTexts(), ['dummy.gguf'])

  await page.click('[data-mode="cloud"]')
  await eventually(() => page.inputValue('input[name="cloudModel"]'), (v) => assert.equal(v, 'gemini-1.5-flash'))
  await page.selectOption('select[name="cloudProvider"]', 'openai')
  await page.fill('input[name="cloudBaseUrl"]', 'https://example.test/v1')
  await page.selectOption('select[name="cloudProvider"]', 'claude')
  await eventually(() => page.inputValue('input[name="cloudModel"]'), (v) => assert.equal(v, 'claude-haiku-4-5-20251001'))
  await eventually(() => page.locator('input[name="cloudBaseUrl"]').count(), (v) => assert.equal(v, 0))
  await page.selectOption('select[name="cloudProvider"]', 'openai')
  await eventually(() => page.inputValue('input[name="cloudBaseUrl"]'), (v) => assert.equal(v, ''))
  await eventually(() => page.inputValue('input[name="cloudModel"]'), (v) => assert.equal(v, 'gpt-4o-mini'))
  await page.fill('input[name="cloudApiKey"]', 'sk-test-123')
  await page.fill('textarea[name="aiExcludePatterns"]', 'backup, *_bak')
  await page.click('[data-action="save-ai"]')
  await page.getByText('AI Settings saved successfully.').waitFor()
  const s = (await core.invoke('get_app_settings')).body.ok
  assert.deepEqual(
    { aiMode: s.aiMode, ollamaUrl: s.ollamaUrl, ollamaModel: s.ollamaModel, cloudProvider: s.cloudProvider, cloudModel: s.cloudModel, cloudBaseUrl: s.cloudBaseUrl, cloudApiKey: s.cloudApiKey, aiExcludePatterns: s.aiExcludePatterns },
    { aiMode: 'cloud', ollamaUrl: ollama.url, ollamaModel: 'qwen2.5:7b', cloudProvider: 'openai', cloudModel: 'gpt-4o-mini', cloudBaseUrl: '', cloudApiKey: 'sk-test-123', aiExcludePatterns: 'backup, *_bak' },
  )
  assert.equal(settingsFile().aiMode, 'cloud')

  // Unsaved edits are gone after a visit to another pane.
  await page.fill('textarea[name="aiExcludePatterns"]', 'not saved')
  await page.click('[data-pane="general"]')
  await page.click('[data-pane="ai"]')
  await page.waitForSelector('textarea[name="aiExcludePatterns"]')
  await eventually(() => page.inputValue('textarea[name="aiExcludePatterns"]'), (v) => assert.equal(v, 'backup, *_bak'))
  await eventually(() => page.getAttribute('[data-mode="cloud"]', 'class'), (v) => assert.match(v, /active/))
  await page.screenshot({ path: shot('settings-ai.png') })
  await context.close()
})
