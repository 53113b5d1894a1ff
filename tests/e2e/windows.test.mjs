// The secondary windows in Chromium against kavrin-headless: the page that
// asks for a window opens it on its route; an open label is refused until
// that window is closed; a query travels through the export route intact and
// is what the export runs.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, startBrowser, startCore, eventually } from './support.mjs'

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

async function mainWindow() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await routeDistOf(context)
  const page = await openWindow(context, core, 'main', '/')
  return { context, page }
}

// The page's own call, rejected with the core's text or answered.
function call(page, cmd, args = {}) {
  return page.evaluate(
    ([c, a]) => window.__kavrinTest.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) })),
    [cmd, args],
  )
}

test('the settings window opens once; a second open is refused until it is closed', async () => {
  const { context, page } = await mainWindow()
  try {
    const opened = context.waitForEvent('page')
    await page.click('button[title="Settings"]')
    const settings = await opened
    await settings.waitForLoadState()
    assert.equal(new URL(settings.url()).pathname + new URL(settings.url()).search, '/settings?window=true')
    await eventually(() => settings.evaluate(() => window.name), (v) => assert.equal(v, 'settings'))
    await settings.getByText('General').first().waitFor()
    // Titled as the desktop titles its windows, the main window too.
    await settings.waitForFunction(() => document.title === 'Settings')
    assert.equal(await page.title(), 'Kavrin')

    const again = await call(page, 'open_settings')
    assert.deepEqual(again, { err: 'a window with label `settings` already exists' })
    // Another window's page opens what it asks for itself; the open window
    // keeps its page.
    const historyOpened = settings.waitForEvent('popup')
    assert.deepEqual(await call(settings, 'open_history'), { ok: null })
    const history = await historyOpened
    await eventually(() => history.evaluate(() => window.name), (v) => assert.equal(v, 'history'))
    await history.waitForFunction(() => document.title === 'Query History & Sessions')
    // A reload keeps the title.
    await history.reload()
    await history.waitForFunction(() => document.title === 'Query History & Sessions')
    assert.deepEqual(await call(settings, 'open_settings'), { err: 'a window with label `settings` already exists' })
    assert.equal(new URL(settings.url()).search, '?window=true')

    // Once the window is gone its label is free again.
    await settings.close()
    const reopened = context.waitForEvent('page', (p) => p.url().includes('/settings'))
    await assert.doesNotReject(async () => {
      for (let i = 0; i < 40; i++) {
        const r = await call(page, 'open_settings')
        if ('ok' in r) return
        await new Promise((res) => setTimeout(res, 250))
      }
      throw new Error('the settings label stayed taken after its window closed')
    })
    await reopened
  } finally {
    await context.close()
  }
})

test('a query with quotes, equals signs and stars reaches the export window intact and is exported', async () => {
  const file = join(core.dir, 'notes.db')
  sqlite(
    file,
    `CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);
     INSERT INTO notes VALUES (1, 'a=b*c & 100%'), (2, 'other'), (3, 'it''s');`,
  )
  const config = { id: 'notesdb', name: 'Notes', dbType: 'sqlite', host: file, port: 0, user: '' }
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
  const connected = await core.invoke('connect', { config })
  assert.equal(connected.status, 200, JSON.stringify(connected.body))

  const query = "SELECT * FROM notes WHERE body = 'a=b*c & 100%' OR body = 'it''s' ORDER BY id"
  const { context, page } = await mainWindow()
  try {
    const opened = context.waitForEvent('page')
    assert.deepEqual(await call(page, 'open_export', { connectionId: config.id, sourceType: 'query', query }), { ok: null })
    const exporter = await opened
    await exporter.waitForLoadState()
    const route = new URL(exporter.url())
    assert.equal(route.pathname, '/export')
    assert.equal(route.searchParams.get('query'), query)
    assert.equal(route.searchParams.get('sourceType'), 'query')
    assert.match(route.search, /query=SELECT%20%2A%20FROM%20notes%20WHERE%20body%20%3D%20%27a%3Db%2Ac%20%26%20100%25%27/)

    // Both export commands share the one window.
    assert.deepEqual(await call(page, 'open_export_multi', { connectionId: config.id, sourceTables: ['notes'] }), {
      err: 'a window with label `export` already exists',
    })

    const out = join(core.dir, 'notes.csv')
    await exporter.waitForFunction(() => window.__kavrinTest !== undefined)
    assert.equal(await exporter.title(), 'Export Data')
    await exporter.evaluate((p) => {
      window.__kavrinDialogQueue = [p]
    }, out)
    await exporter.click('[data-action="browse"]')
    await exporter.click('[data-action="next"]')
    await exporter.click('[data-action="next"]')
    await exporter.click('[data-action="start"]')
    await exporter.getByText('Export Completed').waitFor()
    const lines = readFileSync(out, 'utf8').replace(/^\uFEFF/, '').trim().split(/\r?\n/)
    assert.deepEqual(lines, ['id,body', '1,a=b*c & 100%', "3,it's"])
  } finally {
    await context.close()
  }
})
