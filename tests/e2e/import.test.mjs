// The import wizard: a LibreOffice workbook into new SQLite tables, one
// sheet and then every sheet; a CSV into an existing PostgreSQL table with
// a row the server refuses; a CSV with a broken record; an import left
// running by "Stop & Reset"; a generated column left out of the mapping; a
// file cut while it is imported. Rows are read back with sqlite3 and psql.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, truncateSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { psql, sqlite } from './dbclients.mjs'
import { dialogCalls, openWindow, queueDialogAnswers, routeDistOf, startBrowser, startCore, testServer, eventually } from './support.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const workbook = resolve(here, '..', 'fixtures', 'spreadsheet', 'features.xlsx')
const shot = (name) => join(here, '..', '..', 'build', name)
const dir = mkdtempSync(join(tmpdir(), 'kavrin-import-'))
const sqliteFile = join(dir, 'import.db')
const sqliteConfig = { id: 'impsqlite', name: 'Import SQLite', dbType: 'sqlite', host: sqliteFile, port: 0, user: '', password: null, database: null }
const pgServer = testServer('KAVRIN_TEST_PG')
const pgDb = `import_${process.pid}_${Date.now().toString(36)}`

let core
let browser

before(async () => {
  sqlite(sqliteFile, 'CREATE TABLE existing (x TEXT);')
  core = await startCore()
  browser = await startBrowser()
  for (const config of [sqliteConfig]) {
    assert.equal((await core.invoke('save_connection', { config })).status, 200)
    assert.equal((await core.invoke('connect', { config })).status, 200)
  }
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

async function importWindow(query) {
  const context = await browser.newContext({ viewport: { width: 900, height: 700 } })
  await routeDistOf(context)
  const page = await openWindow(context, core, 'import', `/import?${query}`)
  const errors = []
  page.on('pageerror', (e) => errors.push(String(e)))
  return { page, context, errors }
}

async function chooseFile(page, path) {
  await queueDialogAnswers(page, path)
  await page.click('[data-action="browse"]')
  await page.waitForFunction((p) => document.querySelector('input[name="filePath"]')?.value === p, path)
}

// A CSV of `rows` numbered lines into a new SQLite table whose trigger makes
// each row cost a moment (`work` steps), so the import is still running when
// the test acts however fast the core writes; answers once the import has
// committed its first rows.
async function startSlowImport(table, rows, work) {
  const csv = join(dir, `${table}.csv`)
  const lines = ['n,label']
  for (let i = 1; i <= rows; i++) lines.push(`${i},row ${i}`)
  writeFileSync(csv, lines.join('\n') + '\n')
  sqlite(sqliteFile, `CREATE TABLE ${table} (n INTEGER, label TEXT);
    CREATE TRIGGER slow_${table} AFTER INSERT ON ${table} BEGIN
      SELECT count(*) FROM (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${work}) SELECT x FROM c);
    END;`)
  const opened = await importWindow(`connectionId=${sqliteConfig.id}&tableName=${table}`)
  const { page } = opened
  await chooseFile(page, csv)
  await page.click('[data-action="next"]')
  await page.waitForSelector('.mapping-table')
  await page.click('[data-action="next"]')
  // Past the first commit, so there is something to keep.
  await page.waitForFunction(() => Number(document.querySelector('[data-role="imported"]')?.textContent ?? 0) > 0)
  return { ...opened, csv }
}

const text = (page, role) => page.locator(`[data-role="${role}"]`).first().innerText()
const mappingRows = (page) =>
  page.locator('.mapping-table tbody tr').evaluateAll((rows) =>
    rows.map((r) => {
      const [source, sample, , target, type] = r.querySelectorAll('td')
      const field = (td) => td.querySelector('input, select')
      return [source.innerText, sample.innerText, field(target).value, field(type).value, field(type).disabled]
    }),
  )

test('a workbook: one sheet into a new table, then every sheet into its own', async () => {
  const { page, context, errors } = await importWindow(`connectionId=${sqliteConfig.id}`)
  await chooseFile(page, workbook)
  assert.deepEqual((await dialogCalls(page))[0].options, { multiple: false, filters: [{ name: 'Data Files', extensions: ['csv', 'xlsx', 'xls', 'ods'] }] })
  // A newly chosen workbook of several sheets proposes a table per sheet.
  await page.waitForSelector('[data-sheet="People"]')
  const targets = () => page.locator('.sheet-row input').evaluateAll((inputs) => inputs.map((i) => i.value))
  assert.deepEqual(await targets(), ['people', 'offset', 'empty'])

  // One sheet instead: the mode the user chose stays while the sheet changes.
  await page.click('input[name="multiSheetMode"]')
  await page.fill('input[name="targetTable"]', 'offset_only')
  assert.equal(await text(page, 'target-note'), 'Targeting new table: offset_only')
  await page.click('[data-action="next"]')
  await page.waitForSelector('select[name="sheetName"]')
  await eventually(() => page.inputValue('select[name="sheetName"]'), (v) => assert.equal(v, 'People'))
  await eventually(async () => (await mappingRows(page))[0], (v) => assert.deepEqual(v, ['Name', 'Zoë Ångström', 'Name', 'TEXT', false]))
  await page.selectOption('select[name="sheetName"]', 'Offset')
  await page.waitForFunction(() => document.querySelectorAll('.mapping-table tbody tr').length === 2)
  await eventually(() => mappingRows(page), (v) => assert.deepEqual(v, [['a', '1', 'a', 'TEXT', false], ['b', '2', 'b', 'TEXT', false]]))
  await page.fill('.mapping-table tbody tr:nth-child(2) input[name="target"]', 'second')
  await page.click('[data-action="next"]')
  await page.waitForSelector('[data-step="4"]')
  assert.equal(await text(page, 'summary'), 'All rows imported successfully!')
  assert.equal(sqlite(sqliteFile, "SELECT a || '|' || quote(second) FROM offset_only ORDER BY rowid;"), "1|'2'\n3|''")
  await page.click('[data-action="back"]')
  assert.match(await text(page, 'log'), /\[1\] Starting import to table: offset_only/)
  assert.equal(await text(page, 'percent'), '100%')

  // Every sheet: a blank name holds "Next" back; the empty sheet is passed over.
  await page.click('[data-action="back"]')
  await page.click('[data-action="back"]')
  await page.click('input[name="multiSheetMode"]')
  await page.fill('.sheet-row[data-sheet="Offset"] input', '  ')
  await eventually(() => page.isDisabled('[data-action="next"]'), (v) => assert.equal(v, true))
  await page.fill('.sheet-row[data-sheet="Offset"] input', 'Offset Copy')
  await page.screenshot({ path: shot('import-sheets.png') })
  await page.click('[data-action="next"]')
  await page.waitForSelector('[data-step="4"]')
  await page.screenshot({ path: shot('import-finished.png') })
  await eventually(() => page.locator('[data-step="4"] p').first().innerText(), (v) => assert.equal(v, 'Process completed for 6 rows.'))
  assert.equal(await text(page, 'imported'), '6')
  // Empty cells of a created table are NULL.
  assert.equal(sqlite(sqliteFile, "SELECT coalesce(Name, '-') || '|' || coalesce(Amount, '-') FROM people ORDER BY rowid;"), 'Zoë Ångström|42\n李雷|-1.5\n-|-\nmerged|wide')
  assert.equal(sqlite(sqliteFile, 'SELECT count(*) FROM "Offset Copy";'), '2')
  assert.deepEqual(errors, [])
  await page.click('[data-action="finish"]')
  await context.close()
})

test('a CSV with a broken record ends on the execution step and never reports success', async () => {
  const csv = join(dir, 'broken.csv')
  // The broken record lies beyond the preview, which reads the first lines only.
  const good = Array.from({ length: 20 }, (_, i) => `${i + 1},row ${i + 1}`)
  writeFileSync(csv, ['id,name', ...good, '21,too,many', '22,fine'].join('\n') + '\n')
  const { page, context } = await importWindow(`connectionId=${sqliteConfig.id}&tableName=broken`)
  await chooseFile(page, csv)
  await page.click('[data-action="next"]')
  await page.waitForSelector('.mapping-table')
  await eventually(() => mappingRows(page), (v) => assert.deepEqual(v, [['id', '1', 'id', 'INT', false], ['name', 'row 1', 'name', 'TEXT', false]]))
  await page.click('[data-action="next"]')
  await page.waitForFunction(() => document.querySelector('[data-role="message"]')?.textContent.startsWith('Error: '))
  assert.equal(await text(page, 'message'), 'Error: CSV error in record 22: found 3 fields, expected 2')
  await eventually(() => page.locator('.log-line.error').last().innerText(), async (v) => assert.equal(v, '[' + (await page.locator('.log-line').count()) + '] Fatal Error: CSV error in record 22: found 3 fields, expected 2'))
  await eventually(() => page.locator('[data-step="3"]').count(), (v) => assert.equal(v, 1))
  await eventually(() => page.isVisible('[data-action="back"]'), (v) => assert.equal(v, true))
  await page.screenshot({ path: shot('import-failed.png') })
  await page.click('[data-action="continue"]')
  await eventually(() => page.getByText('All rows imported successfully!').count(), (v) => assert.equal(v, 0))
  assert.equal(await text(page, 'failure'), 'Error: CSV error in record 22: found 3 fields, expected 2')
  assert.equal(sqlite(sqliteFile, "SELECT count(*) FROM sqlite_master WHERE name = 'broken';") === '0' || sqlite(sqliteFile, 'SELECT count(*) FROM broken;') === '0', true)
  await context.close()
})

describe('PostgreSQL', { skip: !pgServer && 'no PostgreSQL server (run under scripts/services.sh)' }, () => {
  const config = pgServer && {
    id: 'imppg', name: 'Import PostgreSQL', dbType: 'postgreSQL', host: pgServer.host, port: pgServer.port,
    user: pgServer.user, password: pgServer.password ?? '', database: pgDb,
  }
  before(async () => {
    psql(pgServer, 'postgres', `CREATE DATABASE ${pgDb}`)
    psql(pgServer, pgDb, `CREATE TABLE orders (order_id integer PRIMARY KEY, customer text, amount numeric(10,2), note text);
      INSERT INTO orders VALUES (1, 'old', 1.00, NULL);
      CREATE TABLE "Orders" (x int);`)
    assert.equal((await core.invoke('save_connection', { config })).status, 200)
    assert.equal((await core.invoke('connect', { config })).status, 200)
  })
  after(() => psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${pgDb} WITH (FORCE)`))

  test('a CSV into an existing table: mapping by name in any case, a refused row counted and logged', async () => {
    const csv = join(dir, 'orders.csv')
    writeFileSync(csv, 'ORDER_ID,Customer,Amount,Extra\n10,"Smith, Ann",12.5,x\n11,Bo,7,\nabc,Bad,1,y\n12,李雷,0.25,z\n')
    const { page, context } = await importWindow(`connectionId=${config.id}&schema=public&tableName=order`)
    assert.equal(await text(page, 'target-note'), 'Targeting new table: order')
    // The table menu: a search, then a choice that makes the target an existing table.
    await page.click('input[name="targetTable"]')
    await page.fill('.combo-search input', 'ORD')
    // The schema's tables arrive from the core after the menu opens.
    await eventually(async () => (await page.locator('.combo-item[data-table]').allInnerTexts()).sort(), (v) => assert.deepEqual(v, ['Orders', 'orders']))
    await page.screenshot({ path: shot('import-target.png') })
    await page.click('.combo-item[data-table="orders"]')
    await eventually(() => page.isVisible('[data-role="table-menu"]'), (v) => assert.equal(v, false))
    assert.equal(await text(page, 'target-note'), 'Targeting existing table: orders')
    await chooseFile(page, csv)
    await page.click('[data-action="next"]')
    await page.waitForSelector('.mapping-table select')
    // The target's columns arrive from the core after the mapping is drawn.
    await eventually(() => mappingRows(page), (v) => assert.deepEqual(v, [
      ['ORDER_ID', '10', 'order_id', 'integer', true],
      ['Customer', 'Smith, Ann', 'customer', 'text', true],
      ['Amount', '12.5', 'amount', 'numeric', true],
      ['Extra', 'x', '', 'TEXT', false],
    ]))
    await page.screenshot({ path: shot('import-mapping.png') })
    await page.click('[data-action="next"]')
    await page.waitForSelector('[data-step="4"]')
    assert.equal(await text(page, 'summary'), 'Imported with 1 errors. Check logs in Step 3 if needed.')
    assert.equal(await text(page, 'imported'), '3')
    assert.equal(await text(page, 'errors'), '1')
    await page.click('[data-action="back"]')
    await eventually(() => page.locator('.log-line.error').first().innerText(), (v) => assert.match(v, /^\[\d+\] Row 3 Error: /))
    assert.equal(psql(pgServer, pgDb, 'SELECT order_id, customer, amount FROM orders ORDER BY order_id'), '1\told\t1.00\n10\tSmith, Ann\t12.50\n11\tBo\t7.00\n12\t李雷\t0.25')
    await context.close()
  })

  test('a generated column is shown as not imported and never offered; identity values from the file are kept', async () => {
    psql(pgServer, pgDb, `CREATE TABLE priced (id int GENERATED ALWAYS AS IDENTITY, amount int, doubled int GENERATED ALWAYS AS (amount * 2) STORED, note text)`)
    const csv = join(dir, 'priced.csv')
    writeFileSync(csv, 'id,amount,doubled,note\n10,1,2,a\n20,2,4,b\n')
    const { page, context, errors } = await importWindow(`connectionId=${config.id}&schema=public&tableName=priced`)
    await chooseFile(page, csv)
    await page.click('[data-action="next"]')
    await page.waitForSelector('.mapping-table select')
    // The target's columns arrive from the core after the mapping is drawn.
    await eventually(() => mappingRows(page), (v) => assert.deepEqual(v, [
      ['id', '10', 'id', 'integer', true],
      ['amount', '1', 'amount', 'integer', true],
      ['doubled', '2', '', 'integer', false],
      ['note', 'a', 'note', 'text', true],
    ]))
    await eventually(() => page.locator('tr[data-source="doubled"] [data-role="generated"]').innerText(), (v) => assert.equal(v, 'Generated by the database: not imported'))
    await eventually(() => page.locator('[data-role="generated"]').count(), (v) => assert.equal(v, 1))
    // An existing table's columns are chosen, never typed.
    await eventually(() => page.locator('.mapping-table input[name="target"]').count(), (v) => assert.equal(v, 0))
    await page.screenshot({ path: shot('import-generated.png') })
    const offered = await page.locator('tr[data-source="id"] select option').allInnerTexts()
    assert.deepEqual(offered, ['(Ignore)', 'id', 'amount', 'note'])
    await page.click('[data-action="next"]')
    await page.waitForSelector('[data-step="4"]')
    assert.equal(await text(page, 'summary'), 'All rows imported successfully!')
    assert.equal(psql(pgServer, pgDb, 'SELECT id, amount, doubled, note FROM priced ORDER BY id'), '10\t1\t2\ta\n20\t2\t4\tb')
    assert.deepEqual(errors, [])
    await context.close()
  })
})

test('a file cut while it is imported ends on the execution step, telling the rows that stay', async () => {
  // The core reads only a little ahead of the rows it writes: the file is
  // still being read when it is cut.
  const { page, context, errors, csv } = await startSlowImport('cut', 100000, 300)
  truncateSync(csv, 100)
  await page.waitForSelector('[data-role="kept"]', { timeout: 120000 })
  assert.match(await text(page, 'message'), /^Error: /)
  const kept = Number((await text(page, 'kept')).match(/^(\d+) rows were imported before the error and stay in the table\.$/)[1])
  assert.equal(Number(sqlite(sqliteFile, 'SELECT count(*) FROM cut;')), kept)
  assert.equal(await text(page, 'imported'), String(kept))
  await eventually(() => page.locator('.log-line').last().innerText(), (v) => assert.match(v, /\] Fatal Error: /))
  await page.click('[data-action="continue"]')
  await eventually(() => page.getByText('All rows imported successfully!').count(), (v) => assert.equal(v, 0))
  assert.equal(await text(page, 'kept'), `${kept} rows were imported before the error and stay in the table.`)
  await page.screenshot({ path: shot('import-kept.png') })
  assert.deepEqual(errors, [])
  await context.close()
})

// Last, as its slow table is a burden to any later import.
test('"Stop & Reset" stops the import in the core: the rows it committed stay and no more come', async () => {
  const { page, context } = await startSlowImport('big', 20000, 20000)
  const cancel = page.waitForRequest((r) => new URL(r.url()).pathname === '/ipc/cancel_import')
  await page.click('[data-action="stop"]')
  await cancel
  await eventually(() => page.locator('[data-step="1"]').count(), (v) => assert.equal(v, 1))
  // The wizard follows the import to its end in the core and tells what it kept.
  await page.waitForSelector('[data-role="stopped"]')
  await page.screenshot({ path: shot('import-stopped.png') })
  const kept = Number((await text(page, 'stopped')).match(/(\d+) rows/)[1])
  assert.ok(kept > 0 && kept < 20000, `kept ${kept}`)
  // The import holds no lock any more: the count is read at once, is what the
  // wizard told, and stays so across a call through the core's own connection.
  const count = () => Number(execFileSync('sqlite3', ['-batch', sqliteFile, 'SELECT count(*) FROM big;'], { encoding: 'utf8' }).trim())
  assert.equal(count(), kept)
  const viaCore = await core.invoke('execute_query', { id: sqliteConfig.id, query: 'SELECT count(*) AS n FROM big' })
  assert.equal(viaCore.status, 200)
  assert.equal(count(), kept)
  await eventually(() => page.locator('[data-step="4"]').count(), (v) => assert.equal(v, 0))
  await context.close()
})
