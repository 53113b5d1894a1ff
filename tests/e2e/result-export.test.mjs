// Exporting from the main window: the result on screen travels through the
// core's stash into the export window and into the file exactly as shown;
// while that window is open, another export focuses it and says so instead of
// changing what it exports. Files read back from disk, rows with sqlite3.
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { sqlite } from './dbclients.mjs'
import { openWindow, queueDialogAnswers, routeDistOf, startBrowser, startCore, waitForPageValue } from './support.mjs'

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

const ALREADY_OPEN = 'The export window is already open: finish or close it first'

// RFC 4180 rows: quoted fields may hold commas, quotes and line breaks.
function readCsv(path) {
  const text = readFileSync(path, 'utf8').replace(/^\uFEFF/, '')
  const rows = []
  let row = []
  let field = ''
  let quoted = false
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]
    if (quoted) {
      if (ch === '"' && text[i + 1] === '"') field += text[++i]
      else if (ch === '"') quoted = false
      else field += ch
    } else if (ch === '"') quoted = true
    else if (ch === ',') (row.push(field), (field = ''))
    else if (ch === '\n' || ch === '\r') {
      if (ch === '\r' && text[i + 1] === '\n') i++
      row.push(field)
      rows.push(row)
      row = []
      field = ''
    } else field += ch
  }
  if (field || row.length) rows.push([...row, field])
  return rows
}

async function runQuery(page, sql) {
  await page.evaluate((text) => window.__kavrinTest.setEditorText(text), sql)
  await page.evaluate(async () => {
    const { query, tabs } = await window.__kavrinTest.stores()
    await query.executeQueryInTab(tabs.activeTabId)
  })
}

async function toast(page, text) {
  await page.locator('.toast-message', { hasText: text }).first().waitFor({ timeout: 10000 })
}

test('the result on screen is exported as shown; an open export window is focused instead', async () => {
  const file = join(core.dir, 'shop.db')
  sqlite(
    file,
    `CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, big INTEGER, note TEXT);
     INSERT INTO items VALUES (1, 'Ann, "the first"', 9007199254740993, NULL), (2, '李雷', -1, 'two
lines'), (3, 'later', 0, 'x');`,
  )
  const config = { id: 'shopexport', name: 'Shop', dbType: 'sqlite', host: file, port: 0, user: '', password: '', database: null }
  assert.equal((await core.invoke('save_connection', { config })).status, 200)

  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await routeDistOf(context)
  const page = await openWindow(context, core, 'main')
  try {
    await page.evaluate(async (id) => {
      const t = window.__kavrinTest
      await t.connections.loadConnections()
      await t.connections.connect(id)
      t.tabs.openQueryTab()
    }, config.id)
    await waitForPageValue(page, async () => (await window.__kavrinTest.editorTexts()).length > 0, null, { timeout: 60000 })
    await runQuery(page, 'SELECT id, name, big, note FROM items WHERE id < 3 ORDER BY id')
    await page.locator('.result-pane tr[data-row="1"]').waitFor({ timeout: 60000 })

    const opened = context.waitForEvent('page')
    await page.getByTitle('Export results').click()
    const exporter = await opened
    await exporter.waitForLoadState()
    await exporter.waitForFunction(() => window.__kavrinTest !== undefined)
    const route = new URL(exporter.url()).searchParams
    assert.deepEqual([route.get('sourceType'), route.get('isCurrent'), route.get('connectionId')], ['current', 'true', config.id])

    // A new result while the window is open: not stashed, the window focused, the user told.
    await runQuery(page, "SELECT name FROM items WHERE id = 3")
    await page.locator('.result-pane td', { hasText: 'later' }).first().waitFor({ timeout: 60000 })
    await page.getByTitle('Export results').click()
    await toast(page, ALREADY_OPEN)
    // The same for a table list's export of a table.
    await page.evaluate((id) => window.__kavrinTest.tabs.openTableList(id, 'Default', null, null), config.id)
    const list = page.locator('.table-list:visible')
    await list.locator('tbody tr', { hasText: 'items' }).click()
    await list.getByTitle('Export').click()
    await page.waitForFunction((text) => [...document.querySelectorAll('.toast-message')].filter((t) => t.textContent === text).length === 2, ALREADY_OPEN)
    assert.equal(context.pages().length, 2)

    // The open window still exports the first result, every value as shown.
    const csv = join(core.dir, 'on-screen.csv')
    await queueDialogAnswers(exporter, csv)
    await exporter.click('[data-action="browse"]')
    await exporter.waitForFunction((p) => document.querySelector('input[name="outputPath"]')?.value === p, csv)
    await exporter.click('[data-action="next"]')
    await exporter.click('[data-action="next"]')
    await exporter.click('[data-action="start"]')
    await exporter.getByText('Export Completed').waitFor()
    assert.deepEqual(readCsv(csv), [
      ['id', 'name', 'big', 'note'],
      ['1', 'Ann, "the first"', '9007199254740993', ''],
      ['2', '李雷', '-1', 'two\nlines'],
    ])
    // What was exported is what the database holds.
    assert.equal(sqlite(file, 'SELECT big FROM items WHERE id = 1'), '9007199254740993')

    // Closed, the window opens again for the result now on screen.
    await exporter.close()
    await page.evaluate(() => {
      const { tabs } = window.__kavrinTest
      tabs.activateTab(tabs.tabs.find((t) => t.type === 'sql_query').id)
    })
    // The closed page tells the core it has gone; once the core's list says so, one click opens it.
    await waitForPageValue(
      page,
      async () => !(await window.__kavrinTest.invoke('plugin:window|get_all_windows')).includes('export'),
      null,
      { timeout: 10000 },
    )
    const next = context.waitForEvent('page', { timeout: 60000 })
    await page.getByTitle('Export results').click()
    const reopened = await next
    await reopened.waitForFunction(() => window.__kavrinTest !== undefined)
    const again = join(core.dir, 'later.csv')
    await queueDialogAnswers(reopened, again)
    await reopened.click('[data-action="browse"]')
    await reopened.waitForFunction((p) => document.querySelector('input[name="outputPath"]')?.value === p, again)
    await reopened.click('[data-action="next"]')
    await reopened.click('[data-action="next"]')
    await reopened.click('[data-action="start"]')
    await reopened.getByText('Export Completed').waitFor()
    assert.deepEqual(readCsv(again), [['name'], ['later']])
  } finally {
    await context.close()
  }
})
