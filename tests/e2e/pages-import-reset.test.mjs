// "Stop & Reset" of an import that created its table: back on the first step
// the wizard has read the table list again, so the table the import made is
// the existing table it targets now, mapped by its columns.
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { psql } from './dbclients.mjs'
import { openWindow, queueDialogAnswers, routeDistOf, startBrowser, startCore, testServer, eventually } from './support.mjs'

const pgServer = testServer('KAVRIN_TEST_PG')
const pgDb = `import_reset_${process.pid}_${Date.now().toString(36)}`

let core
let browser

before(async () => {
  if (!pgServer) return
  core = await startCore()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await core?.stop()
  if (pgServer) psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${pgDb} WITH (FORCE)`)
})

test('after Stop & Reset the table the import created is the existing target', { skip: !pgServer && 'no PostgreSQL server (run under scripts/services.sh)' }, async () => {
  psql(pgServer, 'postgres', `CREATE DATABASE ${pgDb}`)
  // Every table created in this database gets a row trigger that takes a
  // moment, so the import is still running when the test stops it.
  psql(pgServer, pgDb, `
    CREATE FUNCTION slow_row() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.005); RETURN NEW; END $$;
    CREATE FUNCTION slow_new_table() RETURNS event_trigger LANGUAGE plpgsql AS $$
    DECLARE r record;
    BEGIN
      FOR r IN SELECT * FROM pg_event_trigger_ddl_commands() WHERE command_tag = 'CREATE TABLE' LOOP
        EXECUTE format('CREATE TRIGGER slow BEFORE INSERT ON %s FOR EACH ROW EXECUTE FUNCTION slow_row()', r.object_identity);
      END LOOP;
    END $$;
    CREATE EVENT TRIGGER slow_new_tables ON ddl_command_end WHEN TAG IN ('CREATE TABLE') EXECUTE FUNCTION slow_new_table();`)
  const config = { id: 'impreset', name: 'Import Reset', dbType: 'postgreSQL', host: pgServer.host, port: pgServer.port, user: pgServer.user, password: pgServer.password ?? '', database: pgDb }
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
  assert.equal((await core.invoke('connect', { config })).status, 200)
  const csv = join(core.dir, 'fresh.csv')
  const lines = ['n,label']
  for (let i = 1; i <= 20000; i++) lines.push(`${i},row ${i}`)
  writeFileSync(csv, lines.join('\n') + '\n')

  const context = await browser.newContext({ viewport: { width: 900, height: 700 } })
  await routeDistOf(context)
  try {
    const page = await openWindow(context, core, 'import', `/import?connectionId=impreset&schema=public&tableName=fresh`)
    const note = page.locator('[data-role="target-note"]')
    assert.equal((await note.innerText()).trim(), 'Targeting new table: fresh')
    await queueDialogAnswers(page, csv)
    await page.click('[data-action="browse"]')
    await page.waitForFunction((p) => document.querySelector('input[name="filePath"]')?.value === p, csv)
    await page.click('[data-action="next"]')
    await page.waitForSelector('.mapping-table')
    await page.click('[data-action="next"]')
    // Past the creation of its table, before its first commit.
    await page.locator('.log-line:has-text("Table created successfully")').waitFor({ timeout: 30000 })
    await page.click('[data-action="stop"]')
    await page.waitForSelector('[data-role="stopped"]', { timeout: 30000 })
    assert.equal(psql(pgServer, pgDb, "SELECT count(*) FROM information_schema.tables WHERE table_name = 'fresh'"), '1')
    await page.waitForFunction(() => document.querySelector('[data-role="target-note"]')?.textContent.trim() === 'Targeting existing table: fresh', null, { timeout: 15000 })
    // The mapping offers the new table's columns, chosen, not typed.
    await page.click('[data-action="next"]')
    await page.waitForSelector('.mapping-table select')
    await eventually(() => page.locator('.mapping-table input[name="target"]').count(), (v) => assert.equal(v, 0))
  } finally {
    await context.close()
  }
})
