// The export wizard against MariaDB: a table to CSV with a column choice and
// to SQL, two tables to one workbook, and the result on screen; each file is
// read back without the app, the SQL file by running it with mariadb.
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { mariadb } from './dbclients.mjs'
import { readCsv, readXlsx } from './sheets.mjs'
import { dialogCalls, openWindow, queueDialogAnswers, routeDistOf, startBrowser, startCore, testServer, eventually } from './support.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const server = testServer('KAVRIN_TEST_MYSQL')
const db = `export_${process.pid}_${Date.now().toString(36)}`
const copy = `${db}_copy`
const out = mkdtempSync(join(tmpdir(), 'kavrin-export-'))
const config = server && {
  id: 'exportmaria', name: 'Export MariaDB', dbType: 'mySQL', host: server.host, port: server.port,
  user: server.user, password: server.password ?? '', database: db,
}

let core
let browser

describe('export wizard', { skip: !server && 'no MariaDB server (run under scripts/services.sh)' }, () => {
  before(async () => {
    mariadb(
      server,
      null,
      `SET NAMES utf8mb4; CREATE DATABASE ${db} CHARACTER SET utf8mb4; USE ${db};
       CREATE TABLE people (id INT PRIMARY KEY, name VARCHAR(100), amount DECIMAL(10,2), note TEXT NULL);
       INSERT INTO people VALUES (1, 'Ann, "the first"', 12.50, NULL), (2, 'Bo\\\\b''s', -3.00, 'two\\nlines'), (3, '李雷', 0.00, '');
       CREATE TABLE notes (id INT PRIMARY KEY, body LONGTEXT, x DOUBLE);
       INSERT INTO notes VALUES (1, 'short', 0.30000000000000004), (2, REPEAT('y', 40000), 1.7976931348623157e308);
       CREATE TABLE \`odd,name%\` (k VARCHAR(10), v INT);
       INSERT INTO \`odd,name%\` VALUES ('x', 1), ('y', 2);
       CREATE DATABASE ${copy} CHARACTER SET utf8mb4;
       CREATE TABLE ${copy}.people LIKE ${db}.people;`,
    )
    core = await startCore()
    browser = await startBrowser()
    assert.equal((await core.invoke('save_connection', { config })).status, 200)
    const connected = await core.invoke('connect', { config })
    assert.equal(connected.status, 200, JSON.stringify(connected.body))
  })

  after(async () => {
    await browser?.close()
    await core?.stop()
    mariadb(server, null, `DROP DATABASE IF EXISTS ${db}; DROP DATABASE IF EXISTS ${copy};`)
  })

  async function exportWindow(query) {
    const context = await browser.newContext({ viewport: { width: 800, height: 700 } })
    await routeDistOf(context)
    const page = await openWindow(context, core, 'export', `/export?${query}`)
    return { page, context }
  }

  async function runToFile(page, path) {
    await queueDialogAnswers(page, path)
    await page.click('[data-action="browse"]')
    await eventually(() => page.inputValue('input[name="outputPath"]'), (v) => assert.equal(v, path))
    await page.click('[data-action="next"]')
  }

  async function start(page) {
    await page.click('[data-action="start"]')
    await page.getByText('Export Completed').waitFor()
  }

  test('a table to CSV with chosen columns in the chosen order, then to SQL that mariadb runs into a copy', async () => {
    const { page, context } = await exportWindow(`connectionId=${config.id}&sourceType=table&sourceName=people&catalog=${db}`)
    await page.click('[data-action="next"]')
    await eventually(() => page.textContent('[data-role="error"]'), (v) => assert.equal(v, 'Please select a destination path.'))
    await eventually(() => page.locator('[data-step="1"]').count(), (v) => assert.equal(v, 1))
    assert.deepEqual(await page.locator('.format-card strong').allInnerTexts(), ['CSV', 'Excel', 'SQL'])

    const csv = join(out, 'people.csv')
    await runToFile(page, csv)
    assert.deepEqual((await dialogCalls(page)).at(-1).options, { filters: [{ name: 'CSV', extensions: ['csv'] }], defaultPath: 'people.csv' })
    await page.waitForSelector('[data-column="note"]')
    assert.deepEqual(await page.locator('.column-item').allInnerTexts(), ['id', 'name', 'amount', 'note'])
    await page.click('[data-action="clear"]')
    await page.click('[data-column="name"] input')
    await page.click('[data-column="id"] input')
    await page.click('[data-action="next"]')
    const ready = await page.textContent('[data-step="3"]')
    assert.match(ready, /Ready to Export\s*Source: people\s*Format: CSV\s*Destination: .*people\.csv/)
    await start(page)
    assert.deepEqual(readCsv(csv), [['name', 'id'], ['Ann, "the first"', '1'], ["Bo\\b's", '2'], ['李雷', '3']])
    await page.screenshot({ path: join(here, '..', '..', 'build', 'export-done.png') })
    await context.close()

    // Back to step 1 and forward again selects every column again.
    const second = await exportWindow(`connectionId=${config.id}&sourceType=table&sourceName=people&catalog=${db}`)
    await second.page.click('[data-format="sql"]')
    const sql = join(out, 'people.sql')
    await runToFile(second.page, sql)
    assert.deepEqual((await dialogCalls(second.page)).at(-1).options.defaultPath, 'people.sql')
    await second.page.click('[data-action="clear"]')
    await second.page.click('[data-action="back"]')
    await second.page.click('[data-action="next"]')
    await second.page.waitForSelector('[data-column="note"] input:checked')
    await eventually(() => second.page.locator('.column-item input:checked').count(), (v) => assert.equal(v, 4))
    await second.page.click('[data-action="next"]')
    await start(second.page)
    mariadb(server, copy, `SET NAMES utf8mb4;\n${readFileSync(sql, 'utf8')}`)
    assert.equal(
      mariadb(server, null, `SELECT COUNT(*) FROM ${copy}.people c JOIN ${db}.people p USING (id) WHERE c.name <=> p.name AND c.amount <=> p.amount AND c.note <=> p.note`),
      '3',
    )
    await second.context.close()
  })

  test('two tables named with a comma and a percent sign into one workbook', async () => {
    // As the core writes the address: each name percent-encoded, joined by ",".
    const tables = ['people', 'odd,name%'].map(encodeURIComponent).join(',')
    const { page, context } = await exportWindow(`connectionId=${config.id}&sourceType=multi&sourceTables=${tables}&catalog=${db}`)
    assert.deepEqual(await page.locator('.format-card strong').allInnerTexts(), ['Excel'])
    await eventually(() => page.textContent('.wizard-notice'), (v) => assert.match(v, /Multi-table export is only available in Excel format/))
    await page.click('[data-format="excel"]')
    await eventually(() => page.getAttribute('[data-format="excel"]', 'class'), (v) => assert.match(v, /active/))
    const xlsx = join(out, 'tables.xlsx')
    await runToFile(page, xlsx)
    assert.deepEqual((await dialogCalls(page)).at(-1).options, { filters: [{ name: 'EXCEL', extensions: ['xlsx'] }], defaultPath: 'export.xlsx' })
    assert.deepEqual(await page.locator('.table-list li').allInnerTexts(), ['people', 'odd,name%'])
    await eventually(() => page.textContent('[data-step="2"]'), (v) => assert.match(v, /2 tables will be exported to .*tables\.xlsx/))
    await page.screenshot({ path: join(here, '..', '..', 'build', 'export-multi.png') })
    await page.click('[data-action="next"]')
    await eventually(() => page.textContent('[data-step="3"]'), (v) => assert.match(v, /Source: 2 tables\s*Format: EXCEL/))
    await start(page)
    const sheets = readXlsx(xlsx)
    assert.deepEqual(sheets.map((s) => s.name), ['people', 'odd,name%'])
    assert.deepEqual(sheets[0].rows.map((r) => r[1]), ['name', 'Ann, "the first"', "Bo\\b's", '李雷'])
    assert.deepEqual(sheets[1].rows, [['k', 'v'], ['x', '1'], ['y', '2']])
    await context.close()
  })

  test('a text too long for a cell: the workbook has every other value, and the last step names the cell', async () => {
    const { page, context } = await exportWindow(`connectionId=${config.id}&sourceType=table&sourceName=notes&catalog=${db}`)
    await page.click('[data-format="excel"]')
    const xlsx = join(out, 'notes.xlsx')
    await runToFile(page, xlsx)
    await page.click('[data-action="next"]')
    await start(page)
    const notice = page.locator('[data-role="unwritten"]')
    await notice.waitFor()
    assert.equal(
      await notice.textContent(),
      'The file was written, but 1 value could not be and its cell was left empty:\n' +
        'row 2, column `body`: the text of 40000 characters is longer than the 32,767 characters a cell holds',
    )
    await page.screenshot({ path: join(here, '..', '..', 'build', 'export-unwritten.png') })
    const [sheet] = readXlsx(xlsx)
    assert.deepEqual(sheet.rows.map((r) => [r[0], r[2]]), [['id', 'x'], ['1', '0.30000000000000004'], ['2', '1.7976931348623157e+308']])
    assert.equal(sheet.rows[2][1], '')
    await context.close()
  })

  test('the result on screen, and a failure shown on the last step', async () => {
    const result = await core.invoke('execute_query', { id: config.id, query: 'SELECT name, amount FROM people WHERE id > 1 ORDER BY id', tableName: null, database: db, schema: null, execId: 'x1' })
    assert.equal(result.status, 200, JSON.stringify(result.body))
    assert.equal((await core.invoke('set_export_data', { data: result.body.ok })).status, 200)
    const { page, context } = await exportWindow(`connectionId=${config.id}&sourceType=current&sourceName=people&isCurrent=true`)
    const csv = join(out, 'current.csv')
    await runToFile(page, csv)
    assert.equal((await dialogCalls(page)).at(-1).options.defaultPath, 'people.csv')
    await page.waitForSelector('[data-column="amount"]')
    assert.deepEqual(await page.locator('.column-item').allInnerTexts(), ['name', 'amount'])
    await page.click('[data-action="next"]')
    await eventually(() => page.textContent('[data-step="3"]'), (v) => assert.match(v, /Source: Current Result Set/))
    await start(page)
    const rows = readCsv(csv)
    assert.deepEqual(rows.map((r) => r[0]), ['name', "Bo\\b's", '李雷'])
    assert.deepEqual(rows[0], ['name', 'amount'])
    await context.close()

    // A connection that is not open: the core's text on step 3, and the user may try again.
    const failing = await exportWindow('connectionId=closed&sourceType=table&sourceName=people')
    await runToFile(failing.page, join(out, 'never.csv'))
    await failing.page.click('[data-action="next"]')
    await failing.page.click('[data-action="start"]')
    await failing.page.waitForSelector('.wizard-error-box')
    await eventually(() => failing.page.textContent('.wizard-error-box'), (v) => assert.equal(v, 'Not connected'))
    await eventually(() => failing.page.isEnabled('[data-action="start"]'), (v) => assert.equal(v, true))
    await failing.context.close()
  })
})
