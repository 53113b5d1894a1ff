// The table designer in the real workspace on SQLite, MariaDB and PostgreSQL:
// a table of three columns and a key is created, a row is added with the
// database's own client, then a column is renamed and a type changed; the
// row must survive, read back with mariadb, psql and sqlite3.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { mariadb, psql, sqlite } from './dbclients.mjs'
import { openWindow, startBrowser, startCore, eventually } from './support.mjs'

const env = process.env
const stamp = `${process.pid}_${Date.now() % 100000}`
const mysqlServer = { host: env.KAVRIN_TEST_MYSQL_HOST, port: env.KAVRIN_TEST_MYSQL_PORT, user: env.KAVRIN_TEST_MYSQL_USER, password: env.KAVRIN_TEST_MYSQL_PASSWORD }
const pgServer = { host: env.KAVRIN_TEST_PG_HOST, port: env.KAVRIN_TEST_PG_PORT, user: env.KAVRIN_TEST_PG_USER, password: env.KAVRIN_TEST_PG_PASSWORD }

let core
let browser

const kinds = [
  {
    dbType: 'sqlite',
    available: () => true,
    setup(dir) {
      const file = join(dir, 'designer.db')
      sqlite(file, 'CREATE TABLE teams (id INTEGER PRIMARY KEY, title TEXT); INSERT INTO teams VALUES (7, \'core\');')
      return { config: { host: file, port: 0, user: '', password: null, database: null }, catalog: null, schema: null, file }
    },
    run: (c, sql) => sqlite(c.file, sql),
    columns: (c, table) => sqlite(c.file, `SELECT name || ' ' || lower(type) FROM pragma_table_info('${table}') ORDER BY cid;`),
    // SQLite declares what it is given, but a counted key is declared INTEGER,
    // the one type that counts there; the rename keeps it.
    expectedCreated: ['id integer', 'name varchar(255)', 'team_id int'],
    expectedAltered: ['id integer', 'full_name text', 'team_id int'],
  },
  {
    dbType: 'mySQL',
    available: () => !!env.KAVRIN_TEST_MYSQL_PORT,
    setup() {
      const db = `kav_designer_${stamp}`
      mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}; CREATE DATABASE ${db};`)
      mariadb(mysqlServer, db, "CREATE TABLE teams (id INT PRIMARY KEY, title VARCHAR(20)); INSERT INTO teams VALUES (7, 'core');")
      return { config: { ...mysqlServer, port: Number(mysqlServer.port), database: db }, catalog: db, schema: null, db }
    },
    run: (c, sql) => mariadb(mysqlServer, c.db, sql),
    columns: (c, table) =>
      mariadb(mysqlServer, c.db, `SELECT CONCAT(COLUMN_NAME, ' ', COLUMN_TYPE) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '${c.db}' AND TABLE_NAME = '${table}' ORDER BY ORDINAL_POSITION;`),
    expectedCreated: ['id int(11)', 'name varchar(255)', 'team_id int(11)'],
    expectedAltered: ['id int(11)', 'full_name text', 'team_id int(11)'],
    cleanup: (c) => mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${c.db}`),
  },
  {
    dbType: 'postgreSQL',
    available: () => !!env.KAVRIN_TEST_PG_PORT,
    setup() {
      const db = `kav_designer_${stamp}`
      psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${db}`)
      psql(pgServer, 'postgres', `CREATE DATABASE ${db}`)
      psql(pgServer, db, "CREATE TABLE teams (id integer PRIMARY KEY, title text); INSERT INTO teams VALUES (7, 'core');")
      return { config: { ...pgServer, port: Number(pgServer.port), database: db }, catalog: db, schema: 'public', db }
    },
    run: (c, sql) => psql(pgServer, c.db, sql),
    columns: (c, table) =>
      psql(pgServer, c.db, `SELECT column_name || ' ' || data_type FROM information_schema.columns WHERE table_schema = 'public' AND table_name = '${table}' ORDER BY ordinal_position;`),
    expectedCreated: ['id integer', 'name character varying', 'team_id integer'],
    expectedAltered: ['id integer', 'full_name text', 'team_id integer'],
    cleanup: (c) => psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${c.db} WITH (FORCE)`),
  },
]

before(async () => {
  core = await startCore()
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

const row = (page, i) => page.locator('[data-view="table-designer"] [data-role="column-row"]').nth(i)

async function setField(page, i, field, value) {
  const input = row(page, i).locator(`[data-field="${field}"]`)
  await input.fill(value)
  // Leaving the field commits it, as a user's Tab does.
  await input.press('Tab')
}

async function waitForPreview(page, pattern) {
  await page.waitForFunction(
    (source) => new RegExp(source).test(document.querySelector('[data-view="table-designer"] [data-role="preview"] pre')?.textContent ?? ''),
    pattern.source,
    { timeout: 15000 },
  )
  return page.locator('[data-view="table-designer"] [data-role="preview"] pre').innerText()
}

describe('table designer', () => {
  for (const kind of kinds) {
    test(`${kind.dbType}: create with a key, add a row, rename a column and change a type`, { skip: !kind.available() }, async () => {
      const c = kind.setup(core.dir)
      const id = `designer${kind.dbType.toLowerCase()}`
      const saved = await core.invoke('save_connection', {
        config: { id, name: `Designer ${kind.dbType}`, dbType: kind.dbType, sslMode: null, serverVersion: null, group: null, environment: null, ...c.config },
      })
      assert.equal(saved.status, 200, JSON.stringify(saved.body))
      const context = await browser.newContext({ viewport: { width: 1400, height: 850 } })
      try {
        const page = await openWindow(context, core, 'main')
        await page.evaluate(
          async ({ id, catalog, schema }) => {
            const t = window.__kavrinTest
            await t.connections.loadConnections()
            await t.connections.connect(id)
            t.tabs.createTable(id, catalog, schema)
          },
          { id, catalog: c.catalog, schema: c.schema },
        )
        await row(page, 0).waitFor()
        const tabId = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
        assert.match(tabId, /^create-table-/)

        // The new table: its first column, then two more.
        await page.fill('[data-field="table-name"]', 'people')
        await page.click('button:has-text("Add Column")')
        await page.click('button:has-text("Add Column")')
        await setField(page, 1, 'name', 'name')
        await setField(page, 2, 'name', 'team_id')
        await setField(page, 2, 'type', 'INT')
        await eventually(() => row(page, 2).locator('[data-field="length"]').inputValue(), (v) => assert.equal(v, ''))
        await page.click('button:has-text("SQL: Create")')
        const createSql = await waitForPreview(page, /team_id/)
        assert.match(createSql, /CREATE TABLE/)
        await eventually(() => page.evaluate((tabId) => window.__kavrinTest.tabs.tabs.find((t) => t.id === tabId).isDirty, tabId), (v) => assert.ok(v))

        await page.click('[data-view="table-designer"] [data-action="save"]')
        await page.waitForFunction((tabId) => window.__kavrinTest.tabs.tabs.find((t) => t.id === tabId)?.title === 'Edit: people', tabId, { timeout: 15000 })
        await page.waitForFunction((tabId) => !window.__kavrinTest.tabs.tabs.find((t) => t.id === tabId).isDirty, tabId)
        assert.deepEqual(kind.columns(c, 'people').split('\n'), kind.expectedCreated)

        // A row and a foreign key from outside the app.
        kind.run(c, "INSERT INTO people (id, name, team_id) VALUES (1, 'Ada Lovelace', 7);")
        kind.run(c, 'CREATE INDEX people_team ON people (team_id);')
        if (kind.dbType !== 'sqlite') kind.run(c, 'ALTER TABLE people ADD CONSTRAINT people_team_fk FOREIGN KEY (team_id) REFERENCES teams (id);')
        if (kind.dbType === 'mySQL') {
          // The designer shows what the server holds.
          await page.click('button:has-text("Indexes & Keys")')
          await page.waitForSelector('[data-role="foreign-keys"] td:has-text("people_team_fk")', { timeout: 10000 })
          await eventually(() => page.locator('[data-role="indexes"]').innerText(), (v) => assert.match(v, /PRIMARY[\s\S]*people_team/))
          await eventually(() => page.locator('[data-role="foreign-keys"]').innerText(), (v) => assert.match(v, /teams \(id\)/))
          await page.click('button:has-text("Columns")')
        }

        // Rename a column and change its type; the alter preview renames it.
        await setField(page, 1, 'name', 'full_name')
        await setField(page, 1, 'type', 'TEXT')
        await eventually(() => row(page, 1).locator('[data-field="length"]').inputValue(), (v) => assert.equal(v, ''))
        await page.click('button:has-text("SQL: Alter")')
        // The create text shown before names full_name too: wait for the alter.
        const alterSql = await waitForPreview(page, /(RENAME|CHANGE) COLUMN[^;]*full_name/i)
        assert.doesNotMatch(alterSql, /DROP COLUMN/i)
        assert.match(alterSql, /RENAME COLUMN|CHANGE COLUMN/i)
        await page.click('[data-view="table-designer"] [data-action="save"]')
        await page.waitForFunction((tabId) => !window.__kavrinTest.tabs.tabs.find((t) => t.id === tabId).isDirty, tabId, { timeout: 15000 })
        const banner = await page.locator('[data-view="table-designer"] [data-role="error"]').count()
        assert.equal(banner, 0, banner ? await page.locator('[data-role="error"]').innerText() : '')

        assert.deepEqual(kind.columns(c, 'people').split('\n'), kind.expectedAltered)
        assert.equal(kind.run(c, 'SELECT id, full_name, team_id FROM people;'), '1\tAda Lovelace\t7')
        if (kind.dbType === 'mySQL') {
          assert.equal(
            kind.run(c, `SELECT CONSTRAINT_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = '${c.db}' AND TABLE_NAME = 'people' AND REFERENCED_TABLE_NAME = 'teams';`),
            'people_team_fk',
          )
        }
        if (kind.dbType === 'sqlite') {
          assert.match(kind.run(c, "SELECT sql FROM sqlite_master WHERE name = 'people_team';"), /team_id/)
          await page.screenshot({ path: join(import.meta.dirname, '..', '..', 'build', 'table-designer.png') })
        }
      } finally {
        await context.close()
        kind.cleanup?.(c)
      }
    })
  }
})

describe('table designer after a failed save', () => {
  test('postgreSQL: a save that fails on its second statement changes nothing, then a corrected save', { skip: !env.KAVRIN_TEST_PG_PORT }, async () => {
    const db = `kav_designer_fail_${stamp}`
    psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${db}`)
    psql(pgServer, 'postgres', `CREATE DATABASE ${db}`)
    psql(pgServer, db, "CREATE TABLE items (id integer PRIMARY KEY, qty text); INSERT INTO items VALUES (1, 'a dozen');")
    const columns = () =>
      psql(pgServer, db, "SELECT column_name || ' ' || data_type FROM information_schema.columns WHERE table_name = 'items' ORDER BY ordinal_position;")
    const id = 'designerfail'
    const saved = await core.invoke('save_connection', {
      config: { id, name: 'Designer failure', dbType: 'postgreSQL', sslMode: null, serverVersion: null, group: null, environment: null, ...pgServer, port: Number(pgServer.port), database: db },
    })
    assert.equal(saved.status, 200, JSON.stringify(saved.body))
    const context = await browser.newContext({ viewport: { width: 1200, height: 900 } })
    try {
      const page = await openWindow(context, core, 'main')
      await page.evaluate(async ({ id, db }) => {
        const t = window.__kavrinTest
        await t.connections.loadConnections()
        await t.connections.connect(id)
        t.tabs.editTable(id, 'items', db, 'public')
      }, { id, db })
      await row(page, 1).waitFor()
      const tabId = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
      const banner = page.locator('[data-view="table-designer"] [data-role="error"]')

      // Rename, then a type the rows cannot be cast to: the type change fails and takes the rename with it.
      await setField(page, 1, 'name', 'quantity')
      await setField(page, 1, 'type', 'INT')
      await page.click('button:has-text("SQL: Alter")')
      const failing = await waitForPreview(page, /TYPE INT/)
      assert.deepEqual(failing.split(';\n'), [
        'ALTER TABLE "items" RENAME COLUMN "qty" TO "quantity"',
        'ALTER TABLE "items" ALTER COLUMN "quantity" TYPE INT',
      ])
      await page.click('[data-view="table-designer"] [data-action="save"]')
      await banner.waitFor({ timeout: 15000 })
      await eventually(() => banner.innerText(), (v) => assert.match(v, /cannot be cast automatically/))
      assert.deepEqual(columns().split('\n'), ['id integer', 'qty text'])

      // The page compares with what the server holds now and keeps the user's edits.
      const remaining = await waitForPreview(page, /TYPE INT$/)
      assert.match(remaining, /RENAME COLUMN "qty" TO "quantity"/)
      await eventually(() => row(page, 1).locator('[data-field="name"]').inputValue(), (v) => assert.equal(v, 'quantity'))
      await eventually(() => row(page, 1).locator('[data-field="type"]').inputValue(), (v) => assert.equal(v, 'INT'))
      await eventually(() => page.evaluate((tabId) => window.__kavrinTest.tabs.tabs.find((t) => t.id === tabId).isDirty, tabId), (v) => assert.ok(v))
      await page.screenshot({ path: join(import.meta.dirname, '..', '..', 'build', 'table-designer-failed-save.png') })

      // The corrected save succeeds.
      await setField(page, 1, 'type', 'VARCHAR')
      await waitForPreview(page, /TYPE VARCHAR\(255\)$/)
      await page.click('[data-view="table-designer"] [data-action="save"]')
      await page.waitForFunction((tabId) => !window.__kavrinTest.tabs.tabs.find((t) => t.id === tabId).isDirty, tabId, { timeout: 15000 })
      await eventually(() => banner.count(), async (v) => assert.equal(v, 0, (await banner.count()) ? await banner.innerText() : ''))
      assert.deepEqual(columns().split('\n'), ['id integer', 'quantity character varying'])
      assert.equal(psql(pgServer, db, 'SELECT id, quantity FROM items;'), '1\ta dozen')
      await page.screenshot({ path: join(import.meta.dirname, '..', '..', 'build', 'table-designer-after-failure.png') })
    } finally {
      await context.close()
      psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`)
    }
  })
})

describe('table designer on MariaDB', () => {
  test('mySQL: SERIAL beside another key, a refused save that changes nothing, and the grid after a save', { skip: !env.KAVRIN_TEST_MYSQL_PORT }, async () => {
    const db = `kav_designer_serial_${stamp}`
    mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}; CREATE DATABASE ${db};`)
    mariadb(mysqlServer, db, "CREATE TABLE orders (id INT PRIMARY KEY, name VARCHAR(40), note TEXT); INSERT INTO orders VALUES (1, 'first', NULL), (2, 'second', 'x');")
    const columns = () =>
      mariadb(mysqlServer, db, `SELECT CONCAT(COLUMN_NAME, ' ', COLUMN_TYPE, ' ', COLUMN_KEY, ' ', EXTRA) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '${db}' AND TABLE_NAME = 'orders' ORDER BY ORDINAL_POSITION;`)
        .split('\n')
        .map((l) => l.trim())
    const id = 'designerserial'
    const saved = await core.invoke('save_connection', {
      config: { id, name: 'Designer serial', dbType: 'mySQL', sslMode: null, serverVersion: null, group: null, environment: null, ...mysqlServer, port: Number(mysqlServer.port), database: db },
    })
    assert.equal(saved.status, 200, JSON.stringify(saved.body))
    const context = await browser.newContext({ viewport: { width: 1400, height: 850 } })
    try {
      const page = await openWindow(context, core, 'main')
      await page.evaluate(async ({ id, db }) => {
        const t = window.__kavrinTest
        await t.connections.loadConnections()
        await t.connections.connect(id)
        t.tabs.editTable(id, 'orders', db, null)
      }, { id, db })
      await row(page, 2).waitFor()
      const tabId = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
      const banner = page.locator('[data-view="table-designer"] [data-role="error"]')
      const saveAndWait = async () => {
        await page.click('[data-view="table-designer"] [data-action="save"]')
        await page.waitForFunction((tabId) => !window.__kavrinTest.tabs.tabs.find((t) => t.id === tabId).isDirty, tabId, { timeout: 15000 })
        await eventually(() => banner.count(), async (v) => assert.equal(v, 0, (await banner.count()) ? await banner.innerText() : ''))
      }
      // A nullable column without a default shows an empty Default, not the word NULL.
      await eventually(() => row(page, 1).locator('[data-field="default"]').inputValue(), (v) => assert.equal(v, ''))
      await eventually(() => row(page, 2).locator('[data-field="default"]').inputValue(), (v) => assert.equal(v, ''))

      // A SERIAL column while the key stays on id: it counts with a unique key of its own.
      await page.click('button:has-text("Add Column")')
      await setField(page, 3, 'name', 'seq')
      await setField(page, 3, 'type', 'SERIAL')
      await eventually(() => row(page, 3).locator('[data-field="pk"]').isChecked(), (v) => assert.ok(v))
      await row(page, 3).locator('[data-field="pk"]').uncheck()
      await saveAndWait()
      assert.deepEqual(columns(), ['id int(11) PRI', 'name varchar(40)', 'note text', 'seq bigint(20) unsigned UNI auto_increment'])
      assert.equal(mariadb(mysqlServer, db, 'SELECT GROUP_CONCAT(seq ORDER BY id) FROM orders;'), '1,2')

      // After the save: every row keeps its move buttons, the remove button is in view,
      // and no column shows NULL as its default.
      const rows = page.locator('[data-view="table-designer"] [data-role="column-row"]')
      await eventually(() => rows.count(), (v) => assert.equal(v, 4))
      const viewport = page.viewportSize()
      for (let i = 0; i < 4; i++) {
        for (const title of ['Move up', 'Move down', 'Remove Column']) {
          const button = row(page, i).locator(`button[title="${title}"]`)
          const box = await button.boundingBox()
          assert.ok(box && box.width >= 12 && box.height >= 12, `${title} of row ${i}: ${JSON.stringify(box)}`)
          assert.ok(box.x + box.width <= viewport.width, `${title} of row ${i} is cut off at ${box.x + box.width}`)
          // Nothing lies over it.
          const hit = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('button')?.title ?? null, { x: box.x + box.width / 2, y: box.y + box.height / 2 })
          assert.equal(hit, title, `row ${i}`)
        }
        await eventually(() => row(page, i).locator('[data-field="default"]').inputValue(), (v) => assert.notEqual(v, 'NULL'))
      }
      await page.screenshot({ path: join(import.meta.dirname, '..', '..', 'build', 'table-designer-mysql-dark.png') })
      await page.evaluate(() => window.__kavrinTest.ui.setTheme('light'))
      // The colours change by transitions: the picture is taken once they have run.
      await page.waitForFunction(() => document.documentElement.classList.contains('light') && document.getAnimations().length === 0)
      await page.screenshot({ path: join(import.meta.dirname, '..', '..', 'build', 'table-designer-mysql-light.png') })
      await page.evaluate(() => window.__kavrinTest.ui.setTheme('dark'))

      // A rename and a column the server refuses: one statement, refused whole.
      await setField(page, 1, 'name', 'title')
      await page.click('button:has-text("Add Column")')
      await setField(page, 4, 'name', 'qty')
      await setField(page, 4, 'type', 'INT')
      await setField(page, 4, 'default', "'many'")
      await page.click('button:has-text("SQL: Alter")')
      const statement = await waitForPreview(page, /qty/)
      assert.equal(statement.split(';\n').length, 1, statement)
      await page.click('[data-view="table-designer"] [data-action="save"]')
      await banner.waitFor({ timeout: 15000 })
      await eventually(() => banner.innerText(), (v) => assert.match(v, /default value/i))
      assert.deepEqual(columns(), ['id int(11) PRI', 'name varchar(40)', 'note text', 'seq bigint(20) unsigned UNI auto_increment'])
      // The corrected save applies both.
      await setField(page, 4, 'default', '0')
      await waitForPreview(page, /DEFAULT 0/)
      await saveAndWait()
      assert.deepEqual(columns(), ['id int(11) PRI', 'title varchar(40)', 'note text', 'seq bigint(20) unsigned UNI auto_increment', 'qty int(11)'])
      assert.equal(mariadb(mysqlServer, db, 'SELECT GROUP_CONCAT(CONCAT(title, ":", qty) ORDER BY id) FROM orders;'), 'first:0,second:0')
    } finally {
      await context.close()
      mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}`)
    }
  })
})
