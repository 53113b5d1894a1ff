// Routine and view editors that come back without an open connection: a
// MariaDB procedure tab restored from the session with an unsaved edit, and a
// detached SQLite view tab given a connection by Reconnect. Each reads its
// definition once its connection opens, keeps the text the user typed, and
// saves it, read back with the database's own client.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { mariadb, sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, startBrowser, startCore, testServer, waitForPageValue, eventually } from './support.mjs'

const mysqlServer = testServer('KAVRIN_TEST_MYSQL')
const stamp = `${process.pid}_${Date.now() % 100000}`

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

async function saveConnection(id, config) {
  const r = await core.invoke('save_connection', {
    config: { id, name: `Restore ${id}`, sslMode: null, serverVersion: null, group: null, environment: null, ...config },
  })
  assert.equal(r.status, 200, JSON.stringify(r.body))
}

const tabOf = (page, id) => page.evaluate((tabId) => window.__kavrinTest.tabs.tabs.find((t) => t.id === tabId) ?? null, id)
const editorHolds = (page, text) => waitForPageValue(page, async (t) => (await window.__kavrinTest.editorTexts()).includes(t), text, { timeout: 20000 })

async function saveAndWait(page, tabId) {
  const save = page.locator(`[data-tab-content="${tabId}"] [data-action="save"]`)
  await page.waitForFunction((s) => !document.querySelector(s)?.disabled, `[data-tab-content="${tabId}"] [data-action="save"]`, { timeout: 15000 })
  await save.click()
  await page.waitForFunction((id) => !window.__kavrinTest.tabs.tabs.find((t) => t.id === id).isDirty, tabId, { timeout: 15000 })
  await page.locator(`[data-tab-content="${tabId}"] .source-overlay`).waitFor({ state: 'detached', timeout: 15000 })
  const banner = page.locator(`[data-tab-content="${tabId}"] [data-role="error"]`)
  await eventually(() => banner.count(), async (v) => assert.equal(v, 0, (await banner.count()) ? await banner.innerText() : ''))
}

test('a procedure tab restored with an unsaved edit loads on Connect, keeps the edit and saves it', { skip: !mysqlServer }, async () => {
  const db = `kav_restore_${stamp}`
  mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}; CREATE DATABASE ${db};`)
  mariadb(mysqlServer, db, 'CREATE TABLE items (id INT PRIMARY KEY, price INT); INSERT INTO items VALUES (1, 10), (2, 20);\nCREATE PROCEDURE total_price() SELECT SUM(price) AS total FROM items;')
  await saveConnection('restoremy', { dbType: 'mySQL', ...mysqlServer, database: db })
  assert.equal((await core.invoke('save_session', { state: { tabs: [] } })).status, 200)
  const tabId = 'routine-restoremy-total_price'
  const edited = 'CREATE PROCEDURE total_price() SELECT SUM(price) * 5 AS total FROM items'
  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  await routeDistOf(context)
  try {
    // The first run: the procedure opened and edited, not saved.
    const first = await openWindow(context, core, 'main')
    await first.evaluate(async (db) => {
      const t = window.__kavrinTest
      await t.connections.loadConnections()
      await t.connections.connect('restoremy')
      t.tabs.editRoutine('restoremy', 'total_price', 'PROCEDURE', db, null)
    }, db)
    await waitForPageValue(first, async () => (await window.__kavrinTest.editorTexts()).some((t) => t.includes('SUM(price) AS total')))
    await first.evaluate((text) => window.__kavrinTest.setEditorText(text), edited)
    // The session is written two seconds after the last change.
    await waitForPageValue(first, async (id) => {
      const r = await window.__kavrinTest.invoke('load_session')
      return r?.tabs?.some((t) => t.id === id && t.content?.includes('* 5'))
    }, tabId)
    await first.close()
    assert.equal((await core.invoke('disconnect', { id: 'restoremy' })).status, 200)

    // The next start: the tab comes back with its connection closed.
    const page = await openWindow(context, core, 'main')
    const content = page.locator(`[data-tab-content="${tabId}"]`)
    await content.locator('.monaco-editor .view-lines').waitFor({ timeout: 20000 })
    await content.locator('.connection-block button').click()
    await editorHolds(page, edited)
    await page.waitForFunction((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id)?.isDirty, tabId, { timeout: 15000 })
    await eventually(() => content.locator('[data-role="error"]').count(), (v) => assert.equal(v, 0))
    await eventually(() => content.locator('[data-role="object-name"]').innerText(), (v) => assert.equal(v, 'total_price'))
    await saveAndWait(page, tabId)
    assert.equal(mariadb(mysqlServer, db, 'CALL total_price();'), '150')
    assert.equal((await tabOf(page, tabId)).content, edited)
  } finally {
    await context.close()
    mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}`)
  }
})

test('a detached view tab attached by Reconnect loads its definition, keeps the kept text and saves it', async () => {
  const file = join(core.dir, 'restore-views.db')
  sqlite(file, 'CREATE TABLE items (id INTEGER PRIMARY KEY, price INT); INSERT INTO items VALUES (1, 10), (2, 20); CREATE VIEW cheap AS SELECT id FROM items WHERE price < 15;')
  await saveConnection('restorelite', { dbType: 'sqlite', host: file, port: 0, user: '', password: null, database: null })
  const edited = 'CREATE VIEW cheap AS SELECT id FROM items WHERE price < 25'
  const tabId = 'view-gone-cheap'
  // The session of a connection deleted since.
  const state = {
    tabs: [{ id: tabId, title: 'View: cheap', tabType: 'view_editor', connectionId: 'gone', content: edited, metadata: { name: 'cheap', catalog: null, schema: null, unsavedEdit: true } }],
    activeTabId: tabId,
  }
  assert.equal((await core.invoke('save_session', { state })).status, 200)
  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  await routeDistOf(context)
  try {
    const page = await openWindow(context, core, 'main')
    const content = page.locator(`[data-tab-content="${tabId}"]`)
    await content.locator('button:has-text("Detached (Reconnect)")').click()
    await content.locator('.reconnect-panel button:has-text("Restore restorelite")').click()
    await content.locator('.connection-block button').click()
    await editorHolds(page, edited)
    await page.waitForFunction((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id)?.isDirty, tabId, { timeout: 15000 })
    await saveAndWait(page, tabId)
    assert.equal(sqlite(file, 'SELECT group_concat(id) FROM cheap;'), '1,2')
  } finally {
    await context.close()
  }
})
