// The script list and the routine and view editors in the real workspace: a
// script saved and reopened on SQLite; a MySQL procedure, a PostgreSQL
// function and a view edited and saved, each read back with the database's
// own client, with a snapshot after every save; an older version restored
// from the history view.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { mariadb, psql, sqlite } from './dbclients.mjs'
import { openWindow, startBrowser, startCore, waitForPageValue, eventually } from './support.mjs'

const env = process.env
const stamp = `${process.pid}_${Date.now() % 100000}`
const mysqlServer = { host: env.KAVRIN_TEST_MYSQL_HOST, port: env.KAVRIN_TEST_MYSQL_PORT, user: env.KAVRIN_TEST_MYSQL_USER, password: env.KAVRIN_TEST_MYSQL_PASSWORD }
const pgServer = { host: env.KAVRIN_TEST_PG_HOST, port: env.KAVRIN_TEST_PG_PORT, user: env.KAVRIN_TEST_PG_USER, password: env.KAVRIN_TEST_PG_PASSWORD }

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
    config: { id, name: `Editors ${dbType}`, dbType, sslMode: null, serverVersion: null, group: null, environment: null, ...config },
  })
  assert.equal(r.status, 200, JSON.stringify(r.body))
}

async function mainPage(context, connectionId) {
  // Each test starts from an empty workspace, not the tabs an earlier test left.
  const cleared = await core.invoke('save_session', { state: { tabs: [] } })
  assert.equal(cleared.status, 200, JSON.stringify(cleared.body))
  const page = await openWindow(context, core, 'main')
  await page.evaluate(async (id) => {
    const t = window.__kavrinTest
    await t.connections.loadConnections()
    await t.connections.connect(id)
    t.session.enableSnapshots = true
  }, connectionId)
  return page
}

const activeTab = (page) => page.evaluate(() => window.__kavrinTest.tabs.tabs.find((t) => t.id === window.__kavrinTest.tabs.activeTabId))
const setEditorText = (page, text) => page.evaluate((t) => window.__kavrinTest.setEditorText(t), text)

// The editor of the given tab shows its text once loaded.
async function editorOf(page, tabId) {
  const area = page.locator(`[data-tab-content="${tabId}"] .monaco-editor .view-lines`)
  await area.waitFor({ timeout: 20000 })
  return area
}

// The text of the first editor whose text matches `pattern`, once one does:
// read in the same look as the match, so a redraw in between cannot lose it.
async function editorTextMatching(page, pattern) {
  return waitForPageValue(
    page,
    async ({ source, flags }) => (await window.__kavrinTest.editorTexts()).find((t) => new RegExp(source, flags).test(t)),
    { source: pattern.source, flags: pattern.flags },
  )
}

async function snapshotsOf(tabId, connectionId, database, schema) {
  const r = await core.invoke('get_snapshots', { tabId, connectionId, database, schema })
  assert.equal(r.status, 200, JSON.stringify(r.body))
  return r.body.ok
}

async function saveSource(page, tabId) {
  await page.click(`[data-tab-content="${tabId}"] [data-action="save"]`)
  await page.waitForFunction((id) => !window.__kavrinTest.tabs.tabs.find((t) => t.id === id).isDirty, tabId, { timeout: 15000 })
  // The save ends after the listing refresh and the snapshot, when its overlay goes.
  await page.locator(`[data-tab-content="${tabId}"] .source-overlay`).waitFor({ state: 'detached', timeout: 15000 })
  const banner = page.locator(`[data-tab-content="${tabId}"] [data-role="error"]`)
  await eventually(() => banner.count(), async (v) => assert.equal(v, 0, (await banner.count()) ? await banner.innerText() : ''))
}

describe('script, routine and view editors', () => {
  test('sqlite: a saved script is listed and opens with its text and database', async () => {
    const file = join(core.dir, 'scripts.db')
    sqlite(file, 'CREATE TABLE t (id INTEGER);')
    await saveConnection('scripts1', 'sqlite', { host: file, port: 0, user: '', password: null, database: null })
    const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
    try {
      const page = await mainPage(context, 'scripts1')
      await page.evaluate(() => window.__kavrinTest.tabs.createScript('scripts1', 'main', null))
      const script = await activeTab(page)
      await editorOf(page, script.id)
      await setEditorText(page, 'SELECT count(*) FROM t; -- nightly check')
      page.once('dialog', (d) => void d.accept('nightly.sql'))
      await page.click(`[data-tab-content="${script.id}"] button[title="Save Script"]`)
      await page.waitForFunction((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id)?.title === 'nightly.sql', script.id)

      await page.evaluate(() => window.__kavrinTest.tabs.openScriptList('scripts1'))
      const row = page.locator('[data-view="scripts"] [data-role="script"]:has-text("nightly.sql")')
      await row.waitFor()
      await page.fill('[data-view="scripts"] input[placeholder="Search scripts..."]', 'no such')
      await eventually(() => page.locator('[data-view="scripts"] [data-role="script"]').count(), (v) => assert.equal(v, 0))
      await eventually(() => page.locator('[data-view="scripts"] .list-empty').count(), (v) => assert.equal(v, 0))
      await page.fill('[data-view="scripts"] input[placeholder="Search scripts..."]', 'NIGHT')
      // Reopening: the saved script comes back in a tab of its own file.
      await page.evaluate((id) => window.__kavrinTest.tabs.closeTab(id), script.id)
      await row.dblclick()
      await page.waitForFunction(() => window.__kavrinTest.tabs.activeTabId?.startsWith('query-file-'))
      const reopened = await activeTab(page)
      assert.equal(reopened.title, 'nightly.sql')
      assert.equal(reopened.content, 'SELECT count(*) FROM t; -- nightly check')
      assert.equal(reopened.database, 'main')
      assert.match(reopened.filePath, /scripts1[/\\]main[/\\]nightly\.sql$/)
    } finally {
      await context.close()
    }
  })

  test('mySQL: a procedure and a view edited, saved, snapshotted and an older version restored', { skip: !env.KAVRIN_TEST_MYSQL_PORT }, async () => {
    const db = `kav_editors_${stamp}`
    mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}; CREATE DATABASE ${db};`)
    mariadb(mysqlServer, db, [
      'CREATE TABLE items (id INT PRIMARY KEY, price INT);',
      'INSERT INTO items VALUES (1, 10), (2, 20);',
      'CREATE PROCEDURE total_price() SELECT SUM(price) AS total FROM items;',
      'CREATE VIEW cheap AS SELECT id FROM items WHERE price < 15;',
    ].join('\n'))
    await saveConnection('editorsmy', 'mySQL', { ...mysqlServer, port: Number(mysqlServer.port), database: db })
    const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
    try {
      const page = await mainPage(context, 'editorsmy')
      // The procedure, opened from its list.
      await page.evaluate((db) => window.__kavrinTest.tabs.openRoutineList('editorsmy', db, null), db)
      const listed = page.locator('[data-view="routines"] [data-role="routine"]:has-text("total_price")')
      await listed.waitFor({ timeout: 15000 })
      await listed.dblclick()
      const routineTab = `routine-editorsmy-total_price`
      await editorOf(page, routineTab)
      await waitForPageValue(page, async () => (await window.__kavrinTest.editorTexts()).some((t) => t.includes('SUM(price)')))
      await eventually(() => page.locator(`[data-tab-content="${routineTab}"] [data-action="save"]`).isDisabled(), (v) => assert.ok(v))
      assert.equal((await page.locator(`[data-tab-content="${routineTab}"] [data-role="save-note"]`).innerText()).trim(), 'Saves by dropping and recreating.')

      const v1 = 'CREATE PROCEDURE total_price() SELECT SUM(price) * 2 AS total FROM items'
      const v2 = 'CREATE PROCEDURE total_price() SELECT SUM(price) * 3 AS total FROM items'
      for (const text of [v1, v2]) {
        await setEditorText(page, text)
        await saveSource(page, routineTab)
        // Snapshots are named by the second they were taken in.
        await page.waitForTimeout(1100)
      }
      assert.match(mariadb(mysqlServer, db, 'SHOW CREATE PROCEDURE total_price\\G'), /SUM\(price\) \* 3/)
      assert.equal(mariadb(mysqlServer, db, 'CALL total_price();'), '90')
      const snapshots = await snapshotsOf(routineTab, 'editorsmy', db, null)
      assert.ok(snapshots.length >= 2, JSON.stringify(snapshots))

      // The view, opened as the object tree opens it.
      await page.evaluate((db) => window.__kavrinTest.tabs.editView('editorsmy', 'cheap', db, null), db)
      const viewTab = 'view-editorsmy-cheap'
      await editorOf(page, viewTab)
      await waitForPageValue(page, async () => (await window.__kavrinTest.editorTexts()).some((t) => /price\W*<\W*15/.test(t)))
      await setEditorText(page, 'CREATE OR REPLACE VIEW cheap AS SELECT id FROM items WHERE price < 25')
      await saveSource(page, viewTab)
      assert.equal(mariadb(mysqlServer, db, 'SELECT GROUP_CONCAT(id ORDER BY id) FROM cheap;'), '1,2')

      // The history view of the procedure: the older version goes back into its editor.
      await page.evaluate(
        ({ db, tabId }) => window.__kavrinTest.router.push({ path: '/history', query: { tabId, connectionId: 'editorsmy', database: db } }),
        { db, tabId: routineTab },
      )
      await page.waitForSelector('[data-role="object-heading"]:has-text("Routine: total_price")', { timeout: 15000 })
      const versions = page.locator('[data-role="version"]')
      assert.ok((await versions.count()) >= 2)
      await versions.nth(1).click()
      await page.waitForFunction(() => /\* 2/.test(document.querySelector('[data-role="preview"]')?.textContent ?? ''))
      await page.click('button:has-text("Restore this version")')
      await editorOf(page, routineTab)
      await waitForPageValue(page, async () => (await window.__kavrinTest.editorTexts()).some((t) => t.includes('SUM(price) * 2')))
      const restored = await page.evaluate((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id), routineTab)
      assert.equal(restored.isDirty, true)
      await saveSource(page, routineTab)
      assert.equal(mariadb(mysqlServer, db, 'CALL total_price();'), '60')
    } finally {
      await context.close()
      mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}`)
    }
  })

  test('postgreSQL: a function and a view edited and saved', { skip: !env.KAVRIN_TEST_PG_PORT }, async () => {
    const db = `kav_editors_${stamp}`
    psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${db}`)
    psql(pgServer, 'postgres', `CREATE DATABASE ${db}`)
    psql(pgServer, db, [
      'CREATE TABLE items (id integer PRIMARY KEY, price integer);',
      'INSERT INTO items VALUES (1, 10), (2, 20);',
      'CREATE FUNCTION add_tax(p integer) RETURNS integer LANGUAGE sql AS $$ SELECT p + 1 $$;',
      'CREATE VIEW cheap AS SELECT id FROM items WHERE price < 15;',
    ].join('\n'))
    await saveConnection('editorspg', 'postgreSQL', { ...pgServer, port: Number(pgServer.port), database: db })
    const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
    try {
      const page = await mainPage(context, 'editorspg')
      await page.evaluate((db) => window.__kavrinTest.tabs.editRoutine('editorspg', 'add_tax', 'function', db, 'public'), db)
      const fnTab = 'routine-editorspg-add_tax'
      await editorOf(page, fnTab)
      const source = await editorTextMatching(page, /p \+ 1/)
      assert.equal((await page.locator(`[data-tab-content="${fnTab}"] [data-role="save-note"]`).innerText()).trim(), 'Saves by running the statement as written.')
      await setEditorText(page, source.replace('p + 1', 'p * 2'))
      await saveSource(page, fnTab)
      assert.equal(psql(pgServer, db, 'SELECT add_tax(21);'), '42')
      assert.ok((await snapshotsOf(fnTab, 'editorspg', db, 'public')).length >= 1)

      await page.evaluate((db) => window.__kavrinTest.tabs.editView('editorspg', 'cheap', db, 'public'), db)
      const viewTab = 'view-editorspg-cheap'
      await editorOf(page, viewTab)
      const viewSource = await editorTextMatching(page, /price\W*<\W*15/)
      await setEditorText(page, viewSource.replace('15', '25'))
      await saveSource(page, viewTab)
      assert.equal(psql(pgServer, db, 'SELECT string_agg(id::text, \',\' ORDER BY id) FROM cheap;'), '1,2')
    } finally {
      await context.close()
      psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`)
    }
  })
})

// A bare query saved in an existing view's editor redefines the view; a
// statement that defines no view is refused and runs nowhere. The header says
// how each server saves; each result is read with the database's own client.
describe('view editor saves', () => {
  const viewSaves = [
    {
      name: 'mySQL',
      available: !!env.KAVRIN_TEST_MYSQL_PORT,
      note: 'Saves with CREATE OR REPLACE VIEW.',
      async setup() {
        const db = `kav_views_${stamp}`
        mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}; CREATE DATABASE ${db};`)
        mariadb(mysqlServer, db, 'CREATE TABLE t (a INT); INSERT INTO t VALUES (1), (2); CREATE VIEW v AS SELECT a FROM t;')
        await saveConnection('viewsmy', 'mySQL', { ...mysqlServer, port: Number(mysqlServer.port), database: db })
        return {
          id: 'viewsmy', database: db, schema: null,
          client: (sql) => mariadb(mysqlServer, db, sql),
          definition: `SELECT VIEW_DEFINITION FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '${db}' AND TABLE_NAME = 'v';`,
          teardown: () => mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}`),
        }
      },
    },
    {
      name: 'postgreSQL',
      available: !!env.KAVRIN_TEST_PG_PORT,
      note: 'Saves with CREATE OR REPLACE VIEW.',
      async setup() {
        const db = `kav_views_${stamp}`
        psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${db}`)
        psql(pgServer, 'postgres', `CREATE DATABASE ${db}`)
        psql(pgServer, db, 'CREATE TABLE t (a int); INSERT INTO t VALUES (1), (2); CREATE VIEW v AS SELECT a FROM t;')
        await saveConnection('viewspg', 'postgreSQL', { ...pgServer, port: Number(pgServer.port), database: db })
        return {
          id: 'viewspg', database: db, schema: 'public',
          client: (sql) => psql(pgServer, db, sql),
          definition: "SELECT pg_get_viewdef('public.v'::regclass);",
          teardown: () => psql(pgServer, 'postgres', `DROP DATABASE IF EXISTS ${db} WITH (FORCE)`),
        }
      },
    },
    {
      name: 'sqlite',
      available: true,
      note: 'Saves by dropping and recreating in one transaction.',
      async setup() {
        const file = join(core.dir, 'views.db')
        sqlite(file, 'CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2); CREATE VIEW v AS SELECT a FROM t;')
        await saveConnection('viewslite', 'sqlite', { host: file, port: 0, user: '', password: null, database: null })
        return {
          id: 'viewslite', database: 'main', schema: null,
          client: (sql) => sqlite(file, sql),
          definition: "SELECT sql FROM sqlite_master WHERE name = 'v';",
          teardown: () => {},
        }
      },
    },
  ]

  for (const b of viewSaves) {
    test(`${b.name}: a bare SELECT redefines the view and a DELETE is refused`, { skip: !b.available }, async () => {
      const s = await b.setup()
      const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
      try {
        const page = await mainPage(context, s.id)
        await page.evaluate(({ id, database, schema }) => window.__kavrinTest.tabs.editView(id, 'v', database, schema), { id: s.id, database: s.database, schema: s.schema })
        const viewTab = `view-${s.id}-v`
        const view = page.locator(`[data-tab-content="${viewTab}"]`)
        await editorOf(page, viewTab)
        await editorTextMatching(page, /\bv\b[\s\S]*\bt\b/i)
        const header = view.locator('.source-header')
        assert.equal((await header.locator('[data-role="save-note"]').innerText()).trim(), b.note)
        await header.screenshot({ path: join(env.KAVRIN_E2E_SHOTS ?? core.dir, `view-editor-header-${b.name}.png`) })

        await setEditorText(page, 'SELECT a * 10 AS a FROM t')
        await saveSource(page, viewTab)
        assert.equal(s.client('SELECT a FROM v ORDER BY a;'), '10\n20')
        assert.match(s.client(s.definition), /\* 10\b/)

        await setEditorText(page, 'DELETE FROM t')
        await view.locator('[data-action="save"]').click()
        const banner = view.locator('[data-role="error"]')
        await banner.waitFor({ timeout: 15000 })
        await eventually(() => banner.innerText(), (v) => assert.match(v, /Only a view definition can be saved here/))
        await eventually(() => page.evaluate((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id).isDirty, viewTab), (v) => assert.equal(v, true))
        assert.equal(s.client('SELECT count(*) FROM t;'), '2')
        assert.equal(s.client('SELECT a FROM v ORDER BY a;'), '10\n20')
      } finally {
        await context.close()
        s.teardown()
      }
    })
  }
})
