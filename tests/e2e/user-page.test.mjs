// The page a person gets in a browser from kavrin-headless: no test hooks
// on it, and Browse asks for the path in a dialog of ours.
import assert from 'node:assert/strict'
import { mkdtempSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import { sqlite } from './dbclients.mjs'
import { routeDistOf, startBrowser, startCore, eventually } from './support.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const shot = (name) => join(here, '..', '..', 'build', name)
const dir = mkdtempSync(join(tmpdir(), 'kavrin-user-page-'))
const sqliteFile = join(dir, 'user.db')
const csvFile = join(dir, 'pets.csv')
const config = { id: 'userpage', name: 'User Page', dbType: 'sqlite', host: sqliteFile, port: 0, user: '', password: null, database: null }

let core
let browser

before(async () => {
  sqlite(sqliteFile, 'CREATE TABLE existing (x TEXT);')
  writeFileSync(csvFile, 'id,name\n1,rex\n2,tom\n')
  core = await startCore()
  browser = await startBrowser({ testHooks: false })
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
  assert.equal((await core.invoke('connect', { config })).status, 200)
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

async function userPage(path) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } })
  await routeDistOf(context)
  const page = await context.newPage()
  const scripts = []
  page.on('request', (r) => {
    if (r.resourceType() === 'script') scripts.push(new URL(r.url()).pathname)
  })
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  await page.goto(`${core.origin}${path}${path.includes('?') ? '&' : '?'}token=${core.token}`)
  await page.waitForSelector('#app > *')
  return { page, context, scripts, errors }
}

test('the main window holds no test hooks', async () => {
  const { page, context, scripts, errors } = await userPage('/')
  // The event stream stays open, so the network is never idle: give a lazy
  // harness the time it would take to arrive.
  await page.waitForLoadState('load')
  await page.waitForTimeout(1500)
  const hooks = await page.evaluate(() => ['__kavrinTest', '__kavrinDialogQueue', '__kavrinDialogCalls'].filter((k) => k in window))
  assert.deepEqual(hooks, [])
  assert.deepEqual(scripts.filter((s) => /harness/i.test(s)), [])
  assert.deepEqual(errors, [])
  await context.close()
})

test('Browse in the import window asks for the path; Cancel leaves the form as it was', async () => {
  const { page, context, errors } = await userPage(`/import?connectionId=${config.id}`)
  await page.click('[data-action="browse"]')
  const dialog = page.locator('[role="dialog"][aria-label="Open File"]')
  await dialog.waitFor()
  await eventually(() => dialog.locator('.path-hint').innerText(), (v) => assert.equal(v, 'Data Files: *.csv *.xlsx *.xls *.ods'))
  await dialog.getByRole('button', { name: 'Cancel' }).click()
  await dialog.waitFor({ state: 'detached' })
  await eventually(() => page.inputValue('input[name="filePath"]'), (v) => assert.equal(v, ''))

  await page.click('[data-action="browse"]')
  await dialog.waitFor()
  await dialog.locator('.path-input').fill(csvFile)
  await page.screenshot({ path: shot('user-page-path-dialog.png') })
  await dialog.locator('.path-input').press('Enter')
  await dialog.waitFor({ state: 'detached' })
  await page.waitForFunction((p) => document.querySelector('input[name="filePath"]')?.value === p, csvFile)
  // The core read the file the user named: its columns are in the mapping.
  await page.fill('input[name="targetTable"]', 'pets')
  await page.click('[data-action="next"]')
  await page.waitForSelector('.mapping-table tbody tr')
  const sources = await page.locator('.mapping-table tbody tr td:first-child').allInnerTexts()
  assert.deepEqual(sources.map((s) => s.trim()), ['id', 'name'])
  assert.deepEqual(errors, [])
  await context.close()
})
