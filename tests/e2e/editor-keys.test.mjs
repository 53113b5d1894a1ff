// Editors side by side in one workspace: Ctrl+S acts on the editor that has
// focus, in its own tab, whatever other editors the page made later; and a
// cell's JSON view opened before any SQL editor leaves completion working for
// the editors opened after it.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { mariadb, sqlite } from './dbclients.mjs'
import { openWindow, startBrowser, startCore, waitForPageValue, eventually } from './support.mjs'

const env = process.env
const stamp = `${process.pid}_${Date.now() % 100000}`
const mysqlServer = { host: env.KAVRIN_TEST_MYSQL_HOST, port: env.KAVRIN_TEST_MYSQL_PORT, user: env.KAVRIN_TEST_MYSQL_USER, password: env.KAVRIN_TEST_MYSQL_PASSWORD }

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

async function saveConnection(id, dbType, config) {
  const r = await core.invoke('save_connection', {
    config: { id, name: `Keys ${dbType}`, dbType, sslMode: null, serverVersion: null, group: null, environment: null, ...config },
  })
  assert.equal(r.status, 200, JSON.stringify(r.body))
}

async function mainPage(context, connectionId) {
  const cleared = await core.invoke('save_session', { state: { tabs: [] } })
  assert.equal(cleared.status, 200, JSON.stringify(cleared.body))
  const page = await openWindow(context, core, 'main')
  const problems = []
  page.on('console', (m) => {
    if (/UNKNOWN service/.test(m.text())) problems.push(m.text())
  })
  page.on('pageerror', (e) => {
    if (/UNKNOWN service/.test(String(e))) problems.push(String(e))
  })
  await page.evaluate(async (id) => {
    const t = window.__kavrinTest
    await t.connections.loadConnections()
    await t.connections.connect(id)
  }, connectionId)
  return { page, problems }
}

const shownEditor = (page, tabId) => page.locator(`[data-tab-content="${tabId}"] .monaco-editor .view-lines`)

async function suggestionLabels(page) {
  await page.waitForSelector('.suggest-widget.visible .monaco-list-row', { timeout: 10000 })
  return page.$$eval('.suggest-widget.visible .monaco-list-row', (rows) =>
    rows.map((r) => (r.getAttribute('aria-label') ?? r.textContent ?? '').split(',')[0].trim()),
  )
}

test('mySQL: Ctrl+S in a query tab saves its script, not the routine of a hidden tab', { skip: !env.KAVRIN_TEST_MYSQL_PORT }, async () => {
  const db = `kav_keys_${stamp}`
  mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}; CREATE DATABASE ${db};`)
  mariadb(mysqlServer, db, 'CREATE PROCEDURE answer() SELECT 42;')
  await saveConnection('keysmy', 'mySQL', { ...mysqlServer, port: Number(mysqlServer.port), database: db })
  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  try {
    const { page } = await mainPage(context, 'keysmy')
    // The query tab first, then the routine editor: the editor made last would take a page-wide binding.
    await page.evaluate((db) => window.__kavrinTest.tabs.createScript('keysmy', db, null), db)
    const query = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
    await shownEditor(page, query).waitFor({ timeout: 20000 })
    await page.evaluate((db) => window.__kavrinTest.tabs.editRoutine('keysmy', 'answer', 'PROCEDURE', db, null), db)
    const routine = 'routine-keysmy-answer'
    await shownEditor(page, routine).waitFor({ timeout: 20000 })
    await waitForPageValue(page, async () => (await window.__kavrinTest.editorTexts()).some((t) => t.includes('SELECT 42')))
    // A valid edit left unsaved in the routine tab, which a stray save would run.
    await page.click(`[data-tab-content="${routine}"] .monaco-editor .view-lines`)
    await page.keyboard.press('Control+End')
    await page.keyboard.type(' + 1')
    await page.waitForFunction((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id)?.isDirty, routine)

    await page.evaluate((id) => window.__kavrinTest.tabs.activateTab(id), query)
    await shownEditor(page, query).click()
    await page.keyboard.type('SELECT 7')
    const asked = []
    page.once('dialog', (d) => {
      asked.push(d.message())
      void d.accept('seven.sql')
    })
    const calls = []
    page.on('request', (r) => {
      if (r.url().includes('/ipc/')) calls.push(new URL(r.url()).pathname.split('/').pop())
    })
    await page.keyboard.press('Control+S')
    // Either the script's own prompt or the stray routine save comes.
    for (const end = Date.now() + 15000; asked.length === 0 && !calls.includes('save_routine'); ) {
      assert.ok(Date.now() < end, 'Ctrl+S did nothing')
      await new Promise((r) => setTimeout(r, 50))
    }
    assert.ok(!calls.includes('save_routine'), JSON.stringify(calls))
    assert.deepEqual(asked, ['Enter a name for this script:'])
    await page.waitForFunction((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id)?.title === 'seven.sql', query)
    assert.ok(!calls.includes('save_routine'), JSON.stringify(calls))
    // On the server the routine is as it was; the routine tab keeps its unsaved edit.
    assert.equal(mariadb(mysqlServer, db, 'CALL answer();'), '42')
    const routineTab = await page.evaluate((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id), routine)
    assert.equal(routineTab.isDirty, true)

    // Ctrl+S in the routine tab saves that routine.
    await page.evaluate((id) => window.__kavrinTest.tabs.activateTab(id), routine)
    await shownEditor(page, routine).click()
    await page.keyboard.press('Control+S')
    await page.waitForFunction((id) => !window.__kavrinTest.tabs.tabs.find((t) => t.id === id)?.isDirty, routine, { timeout: 15000 })
    assert.equal(mariadb(mysqlServer, db, 'CALL answer();'), '43')
  } finally {
    await context.close()
    mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}`)
  }
})

test('sqlite: completion works in editors opened after a cell was shown as JSON', async () => {
  const file = join(core.dir, `keys_${stamp}.db`)
  sqlite(file, `CREATE TABLE orders (id INTEGER PRIMARY KEY, doc TEXT); INSERT INTO orders VALUES (1, '{"a": [1, 2]}');`)
  await saveConnection('keyslite', 'sqlite', { host: file, port: 0, user: '', password: null, database: null })
  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  try {
    const { page, problems } = await mainPage(context, 'keyslite')
    // No SQL editor yet: the table's grid, its cell and the detail pane's JSON view.
    await page.evaluate(() => window.__kavrinTest.tabs.openTable('keyslite', 'orders', 'main', null))
    const cell = page.locator('.table-view tr[data-row="0"] td').filter({ hasText: '"a"' })
    await cell.first().click()
    await page.click('button[title="Toggle Cell Detail View"]')
    await page.click('.detail-tabs button:has-text("JSON")')
    await page.waitForSelector('.detail-json .monaco-editor', { timeout: 15000 })
    await eventually(() => page.locator('.sql-editor-area .monaco-editor').count(), (v) => assert.equal(v, 0))

    await page.evaluate(() => window.__kavrinTest.tabs.createScript('keyslite', 'main', null))
    const query = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
    const editor = shownEditor(page, query)
    await editor.waitFor({ timeout: 20000 })
    await editor.click()
    await page.keyboard.type('SELECT * FROM ord', { delay: 15 })
    await page.keyboard.press('Control+Space')
    assert.ok((await suggestionLabels(page)).includes('orders'))
    assert.deepEqual(problems, [])
  } finally {
    await context.close()
  }
})
