// The sidebar's object tree and menus and the table lists, on MariaDB,
// PostgreSQL and SQLite, read back with each database's own client.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { mysqlServer, needServer, pgServer, uniqueName } from '../headless/servers.mjs'
import { openWindow, startBrowser, startCore, eventually } from './support.mjs'

const buildDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'build')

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

const MARKUP_TABLE = 'x<b>&y'

// The tables every kind gets: a table with a key, a same-named table per
// schema where there are schemas, a table whose name holds markup, and three
// tables for the bulk drop whose second one is held by a foreign key.
function fixtureSql(q, { engine = '' } = {}) {
  return [
    `CREATE TABLE ${q('orders')} (id INT PRIMARY KEY, note VARCHAR(20))${engine}`,
    `INSERT INTO ${q('orders')} VALUES (1, 'a'), (2, 'b')`,
    `CREATE TABLE ${q('people')} (id INT PRIMARY KEY)${engine}`,
    `INSERT INTO ${q('people')} VALUES (1), (2)`,
    `CREATE TABLE ${q(MARKUP_TABLE)} (id INT)${engine}`,
    `INSERT INTO ${q(MARKUP_TABLE)} VALUES (1), (2), (3)`,
    `CREATE TABLE ${q('bulk_a')} (id INT PRIMARY KEY)${engine}`,
    `CREATE TABLE ${q('bulk_b')} (id INT PRIMARY KEY)${engine}`,
    `CREATE TABLE ${q('bulk_c')} (id INT PRIMARY KEY)${engine}`,
    `CREATE TABLE ${q('bulk_child')} (id INT PRIMARY KEY, b INT REFERENCES ${q('bulk_b')} (id))${engine}`,
    `INSERT INTO ${q('bulk_b')} VALUES (1)`,
    `INSERT INTO ${q('bulk_child')} VALUES (1, 1)`,
  ]
}

const dq = (n) => `"${n.replace(/"/g, '""')}"`
const bq = (n) => `\`${n.replace(/`/g, '``')}\``

function sqliteKind() {
  const file = join(core.dir, 'sidebar.db')
  const client = (sql) => execFileSync('sqlite3', ['-cmd', '.timeout 30000', file, sql], { encoding: 'utf8' }).trim()
  return {
    label: 'SQLite',
    available: () => true,
    setup() {
      client(fixtureSql(dq).join(';\n'))
    },
    config: { dbType: 'sqlite', host: file, port: 0, user: '', password: '', database: null },
    tablesPath: ['catalog-Default', 'cat-catalog-Default-Tables'],
    catalog: '',
    schema: '',
    qualified: (n) => dq(n),
    quote: dq,
    truncates: false,
    tables: () => client("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").split('\n').filter(Boolean),
    count: (n) => Number(client(`SELECT COUNT(*) FROM ${dq(n)}`)),
  }
}

function mariadbKind() {
  const s = mysqlServer
  const db = uniqueName('sidebar')
  const client = (sql, database = db) =>
    execFileSync('mariadb', ['--no-defaults', '-h', s.host, '-P', String(s.port), '-u', s.user, `-p${s.password}`, '-N', '-B', '-e', sql, ...(database ? [database] : [])], {
      encoding: 'utf8',
    }).trim()
  return {
    label: 'MariaDB',
    available: () => s !== null,
    server: 'MariaDB',
    setup() {
      client(`CREATE DATABASE ${bq(db)}`, null)
      client(fixtureSql(bq, { engine: ' ENGINE=InnoDB' }).join(';\n'))
    },
    get config() {
      return { dbType: 'mySQL', host: s.host, port: s.port, user: s.user, password: s.password, database: db }
    },
    tablesPath: [`catalog-${db}`, `cat-catalog-${db}-Tables`],
    catalog: db,
    schema: '',
    qualified: (n) => `${bq(db)}.${bq(n)}`,
    quote: bq,
    truncates: true,
    tables: () => client('SHOW TABLES').split('\n').filter(Boolean).sort(),
    count: (n) => Number(client(`SELECT COUNT(*) FROM ${bq(n)}`)),
  }
}

function postgresKind() {
  const s = pgServer
  const db = uniqueName('sidebar')
  const client = (sql, database = db) =>
    execFileSync('psql', ['-h', s.host, '-p', String(s.port), '-U', s.user, '-d', database, '-v', 'ON_ERROR_STOP=1', '-tA', '-c', sql], {
      encoding: 'utf8',
      env: { ...process.env, PGPASSWORD: s.password },
    }).trim()
  return {
    label: 'PostgreSQL',
    available: () => s !== null,
    server: 'PostgreSQL',
    setup() {
      client(`CREATE DATABASE ${dq(db)}`, 'postgres')
      client(fixtureSql(dq).join(';\n'))
      // The same table name in a second schema, with other rows.
      client(`CREATE SCHEMA sales; CREATE TABLE sales.orders (id INT PRIMARY KEY); INSERT INTO sales.orders VALUES (7), (8), (9)`)
    },
    get config() {
      return { dbType: 'postgreSQL', host: s.host, port: s.port, user: s.user, password: s.password, database: db }
    },
    tablesPath: [`catalog-${db}`, `schema-${db}-public`, `cat-schema-${db}-public-Tables`],
    catalog: db,
    schema: 'public',
    qualified: (n) => `${dq(db)}.${dq('public')}.${dq(n)}`,
    quote: dq,
    truncates: true,
    tables: () => client("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename").split('\n').filter(Boolean),
    count: (n) => Number(client(`SELECT COUNT(*) FROM public.${dq(n)}`)),
    db,
  }
}

let nextId = 0
async function saveConnection(fields) {
  const config = {
    id: `sb${process.pid}x${nextId++}`,
    name: 'Connection',
    dbType: 'sqlite',
    host: '',
    port: 0,
    user: '',
    password: '',
    database: null,
    sslMode: null,
    serverVersion: null,
    group: null,
    environment: null,
    ...fields,
  }
  const r = await core.invoke('save_connection', { config })
  assert.equal(r.status, 200, JSON.stringify(r.body))
  return config
}

async function deleteConnection(id) {
  await core.invoke('delete_connection', { id })
}

const row = (page, id) => page.locator(`.tree-node[data-node-id="${id}"] > .tree-row`).first()
const store = (page, fn, arg) => page.evaluate(fn, arg)

async function toast(page, text) {
  await page.locator('.toast-message', { hasText: text }).first().waitFor({ timeout: 10000 })
}

async function confirmDialog(page) {
  const message = page.locator('.confirm-message')
  await message.waitFor()
  return message
}

async function openMenu(page, nodeId, item) {
  await row(page, nodeId).click({ button: 'right' })
  const menu = page.locator('.popup-menu[data-menu="object"]')
  await menu.waitFor()
  if (item) await menu.getByRole('menuitem', { name: item, exact: true }).click()
  return menu
}

// A right-click on the element as if the pointer stood at (x, y).
function rightClickAt(locator, x, y) {
  return locator.evaluate((e, [clientX, clientY]) => e.dispatchEvent(new MouseEvent('contextmenu', { clientX, clientY, bubbles: true, cancelable: true })), [x, y])
}

// The box of an open menu once it has placed itself.
async function menuBox(page, name) {
  const menu = page.locator(`.popup-menu.shown[data-menu="${name}"]`)
  await menu.waitFor()
  return menu.boundingBox()
}

async function tabOf(page, id) {
  return store(page, (tabId) => {
    const t = window.__kavrinTest.tabs.tabs.find((x) => x.id === tabId)
    return t ? { type: t.type, title: t.title, content: t.content } : null
  }, id)
}

async function waitForTab(page, predicate, arg) {
  await page.waitForFunction(predicate, arg, { timeout: 10000 })
}

for (const makeKind of [sqliteKind, mariadbKind, postgresKind]) {
  describe(`object tree on ${makeKind.name.replace('Kind', '')}`, () => {
    test('browse, open, template, empty and drop, bulk drop', async (t) => {
      const kind = makeKind()
      if (kind.server && !needServer(t, kind.label === 'MariaDB' ? mysqlServer : pgServer, kind.server)) return
      kind.setup()
      const conn = await saveConnection({ name: `${kind.label} sidebar`, ...kind.config })
      const context = await browser.newContext()
      const page = await openWindow(context, core, 'main', '/')
      try {
        // Expanding the row connects and lists the catalog.
        await page.locator(`.connection-item[data-connection-id="${conn.id}"] .connection-row`).click()
        await page.locator(`.connection-item[data-connection-id="${conn.id}"] .connected-dot[title="Connected"]`).waitFor()
        for (const id of kind.tablesPath) await row(page, id).click()
        const tables = kind.tablesPath.at(-1)
        const obj = (name) => `obj-${tables}-${name}`
        await row(page, obj('people')).waitFor()

        // Quick find keeps the tree open and shows the matching tables only.
        const find = page.locator(`.connection-item[data-connection-id="${conn.id}"] .quick-find-input`)
        await find.fill('ORD')
        await row(page, obj('people')).waitFor({ state: 'detached' })
        await row(page, obj('orders')).waitFor()
        await find.fill('zzz')
        await page.locator(`.connection-item[data-connection-id="${conn.id}"] .tree-status`, { hasText: 'No objects found' }).waitFor()
        await find.fill('')
        await row(page, obj('people')).waitFor()

        // The catalog's menu makes it the active database; SQLite's "Default" names none.
        // Opened in the bottom right corner, it ends 5 px inside the window.
        const { width, height } = page.viewportSize()
        await rightClickAt(row(page, kind.tablesPath[0]), width - 2, height - 2)
        const box = await menuBox(page, 'object')
        assert.deepEqual([Math.round(box.x + box.width), Math.round(box.y + box.height)], [width - 5, height - 5])
        assert.equal(await store(page, () => window.__kavrinTest.connections.activeDatabase), kind.catalog || null)
        await page.mouse.click(640, 600)

        // The "Tables" category opened the list of its catalog or schema.
        const listId = `table-list-${conn.id}-${kind.catalog}-${kind.schema}`
        assert.deepEqual(await tabOf(page, listId), { type: 'table_list', title: `List: ${kind.schema || kind.catalog || 'Default'}`, content: undefined })

        // A click on a table opens its data tab; the menu's first page shows the same tab.
        await row(page, obj('orders')).click()
        const dataId = `table-${conn.id}-${kind.catalog}-${kind.schema}-orders`
        await waitForTab(page, (id) => window.__kavrinTest.tabs.activeTabId === id, dataId)
        await openMenu(page, obj('orders'), 'View First Page')
        await page.waitForFunction(
          async (id) => (await window.__kavrinTest.stores()).query.queryResults.get(id)?.results?.[0]?.rows?.length === 2,
          dataId,
          { timeout: 10000 },
        )
        assert.equal((await tabOf(page, dataId)).type, 'table_data')

        // The same-named table of another schema opens its own tab with its own rows.
        if (kind.label === 'PostgreSQL') {
          for (const id of [`schema-${kind.db}-sales`, `cat-schema-${kind.db}-sales-Tables`]) await row(page, id).click()
          await openMenu(page, `obj-cat-schema-${kind.db}-sales-Tables-orders`, 'View First Page')
          const salesId = `table-${conn.id}-${kind.db}-sales-orders`
          await page.waitForFunction(
            async (id) => (await window.__kavrinTest.stores()).query.queryResults.get(id)?.results?.[0]?.rows?.length === 3,
            salesId,
            { timeout: 10000 },
          )
          assert.notEqual(salesId, dataId)
        }

        // Its structure, from the menu.
        await openMenu(page, obj('orders'), 'View Structure')
        await waitForTab(page, (id) => window.__kavrinTest.tabs.tabs.some((x) => x.id === id), `edit-table-${conn.id}-orders`)
        assert.equal((await tabOf(page, `edit-table-${conn.id}-orders`)).type, 'table_structure')

        // An UPDATE template from the "Query..." submenu.
        const menu = await openMenu(page, obj('orders'))
        await menu.getByText('Query...', { exact: true }).hover()
        await page.locator('.popup-menu[data-menu="query"]').getByRole('menuitem', { name: 'UPDATE', exact: true }).click()
        // (The window restores the tabs of earlier tests: the template is this connection's.)
        await waitForTab(page, (c) => window.__kavrinTest.tabs.tabs.some((x) => x.title === 'UPDATE: orders' && x.connectionId === c), conn.id)
        const template = await store(page, (c) => window.__kavrinTest.tabs.tabs.find((x) => x.title === 'UPDATE: orders' && x.connectionId === c).content, conn.id)
        assert.equal(template, `UPDATE ${kind.qualified('orders')} \nSET \nWHERE ${kind.quote('id')} = ?;`)

        // Empty, then drop, the table whose name is markup: shown as text, acted on exactly.
        await openMenu(page, obj(MARKUP_TABLE), 'Empty Table')
        let message = await confirmDialog(page)
        await eventually(() => message.textContent(), (v) => assert.equal(v, `Are you sure you want to EMPTY table "${MARKUP_TABLE}"? This will delete ALL rows.`))
        await eventually(() => message.locator('b').count(), (v) => assert.equal(v, 0))
        await page.getByRole('button', { name: 'Confirm' }).click()
        await toast(page, `Table "${MARKUP_TABLE}" emptied successfully.`)
        assert.equal(kind.count(MARKUP_TABLE), 0)

        await openMenu(page, obj(MARKUP_TABLE), 'Drop Table')
        message = await confirmDialog(page)
        assert.equal(
          await message.textContent(),
          `Are you sure you want to DROP table "${MARKUP_TABLE}"? THIS CANNOT BE UNDONE AND WILL REMOVE THE TABLE STRUCTURE.`,
        )
        await page.getByRole('button', { name: 'Confirm' }).click()
        await toast(page, `Table "${MARKUP_TABLE}" dropped successfully.`)
        await row(page, obj(MARKUP_TABLE)).waitFor({ state: 'detached' })
        assert.ok(!kind.tables().includes(MARKUP_TABLE))

        // A bulk drop in the table list stops at the table that cannot go.
        await row(page, tables).click()
        const list = page.locator('.table-list:visible')
        const listRow = (name) => list.locator('tbody tr').filter({ has: page.locator('.tl-name', { hasText: new RegExp(`^${name}$`) }) })
        await listRow('bulk_a').click()
        await listRow('bulk_b').click({ modifiers: ['Control'] })
        await listRow('bulk_c').click({ modifiers: ['Control'] })
        await eventually(() => list.locator('.tl-footer').textContent(), (v) => assert.match(v, / · 3 selected$/))
        await page.screenshot({ path: join(buildDir, `sidebar-${kind.label}.png`) })
        await list.getByTitle('Drop Table').click()
        message = await confirmDialog(page)
        await eventually(() => message.locator('strong.confirm-name').textContent(), (v) => assert.equal(v, '3 tables'))
        await eventually(() => message.locator('span.confirm-name-list').textContent(), (v) => assert.equal(v, 'bulk_a, bulk_b, bulk_c'))
        await page.getByRole('button', { name: 'Confirm' }).click()
        await page.locator('.toast-error').first().waitFor({ timeout: 10000 })
        const left = kind.tables()
        assert.ok(!left.includes('bulk_a'), left.join(','))
        assert.ok(left.includes('bulk_b') && left.includes('bulk_c'), left.join(','))
        await eventually(() => page.locator('.toast-message', { hasText: 'table(s) dropped.' }).count(), (v) => assert.equal(v, 0))
        // The list was not reloaded: the dropped table still shows.
        await eventually(() => listRow('bulk_a').count(), (v) => assert.equal(v, 1))

        // Refresh, then empty two tables: the summary, the rows gone, and the
        // same two tables still selected in the reloaded list.
        await list.getByTitle('Refresh').click()
        await listRow('bulk_a').waitFor({ state: 'detached' })
        await listRow('bulk_child').click()
        await listRow('orders').click({ modifiers: ['Control'] })
        await list.getByTitle('Empty Table').click()
        message = await confirmDialog(page)
        assert.equal(await message.innerHTML(), 'Delete ALL rows from 2 tables?')
        await page.getByRole('button', { name: 'Confirm' }).click()
        await toast(page, '2 table(s) emptied.')
        assert.deepEqual([kind.count('bulk_child'), kind.count('orders'), kind.count('bulk_b')], [0, 0, 1])
        await list.locator('.tl-footer', { hasText: / · 2 selected$/ }).waitFor()
        assert.deepEqual((await list.locator('tbody tr.selected .tl-name').allTextContents()).sort(), ['bulk_child', 'orders'])

        // Truncate one table from the list's menu, opened near the corner so
        // that it opens to the left of and above the pointer: each kind's own answer.
        await rightClickAt(listRow('people'), width - 20, height - 20)
        const listMenu = await menuBox(page, 'table')
        assert.deepEqual([Math.round(listMenu.x + listMenu.width), Math.round(listMenu.y + listMenu.height)], [width - 20, height - 20])
        await page.locator('.popup-menu.shown[data-menu="table"]').getByRole('menuitem', { name: 'Truncate Table', exact: true }).click()
        message = await confirmDialog(page)
        await eventually(() => message.textContent(), (v) => assert.equal(v, 'Are you sure you want to TRUNCATE table "people"?'))
        await page.getByRole('button', { name: 'Confirm' }).click()
        if (kind.truncates) {
          await toast(page, 'Table "people" truncated.')
          assert.equal(kind.count('people'), 0)
        } else {
          await page.locator('.toast-error', { hasText: 'TRUNCATE' }).first().waitFor({ timeout: 10000 })
          assert.equal(kind.count('people'), 2)
        }

        // The connection's menu: the schema cache rebuilt, then disconnected and collapsed.
        const connectionRow = page.locator(`.connection-item[data-connection-id="${conn.id}"] .connection-row`)
        const connectionMenu = page.locator('.popup-menu.shown[data-menu="connection"]')
        await connectionRow.click({ button: 'right' })
        await connectionMenu.getByRole('menuitem', { name: 'Refresh Schema Cache', exact: true }).click()
        await toast(page, 'Schema cache refreshed successfully.')
        await connectionRow.click({ button: 'right' })
        await connectionMenu.getByRole('menuitem', { name: 'Disconnect', exact: true }).click()
        await page.locator(`.connection-item[data-connection-id="${conn.id}"] .connected-dot`).waitFor({ state: 'detached' })
        await eventually(() => page.locator(`.connection-item[data-connection-id="${conn.id}"] .connection-tree`).count(), (v) => assert.equal(v, 0))
      } catch (e) {
        await page.screenshot({ path: join(buildDir, `sidebar-${kind.label}-failed.png`) })
        throw e
      } finally {
        await context.close()
        await deleteConnection(conn.id)
      }
    })
  })
}

test('group by environment in the known order, kept across a reload', async () => {
  const saved = []
  for (const [name, environment] of [
    ['Env prod', 'prod'],
    ['Env dev', 'dev'],
    ['Env custom', 'custom'],
    ['Env none', null],
  ]) {
    saved.push(await saveConnection({ name, environment, host: `/tmp/${environment}-host.db` }))
  }
  const context = await browser.newContext()
  const page = await openWindow(context, core, 'main', '/')
  try {
    await page.locator('.connection-row', { hasText: 'Env none' }).waitFor()
    // Flat: no headers, every environment tag shown.
    await eventually(() => page.locator('.group-header').count(), (v) => assert.equal(v, 0))
    assert.deepEqual(await page.locator('.env-tag').allTextContents(), ['prod', 'dev', 'custom'])
    // The filter matches names only, in any case; a filter matching nothing is not "nothing saved".
    const filter = page.getByPlaceholder('Filter connections...')
    await filter.fill('ENV D')
    assert.deepEqual(await page.locator('.connection-name').allTextContents(), ['Env dev'])
    await filter.fill('prod-host')
    await eventually(() => page.locator('.connection-row').count(), (v) => assert.equal(v, 0))
    await eventually(() => page.getByText('No connections saved').count(), (v) => assert.equal(v, 0))
    await filter.fill('')
    await page.getByTitle('Group by environment').click()
    assert.deepEqual(await page.locator('.group-label').allTextContents(), ['Dev', 'Prod', 'Custom', 'Ungrouped'])
    await eventually(() => page.locator('.env-tag').count(), (v) => assert.equal(v, 0))
    await eventually(() => page.evaluate(() => localStorage.getItem('sidebar-view-mode')), (v) => assert.equal(v, 'environment'))
    // A collapsed group shows its header only.
    await page.locator('.group-header', { hasText: 'Prod' }).click()
    await eventually(() => page.locator('.connection-row', { hasText: 'Env prod' }).count(), (v) => assert.equal(v, 0))
    await page.reload()
    await page.locator('.connection-row', { hasText: 'Env none' }).waitFor()
    assert.deepEqual(await page.locator('.group-label').allTextContents(), ['Dev', 'Prod', 'Custom', 'Ungrouped'])
    await eventually(() => page.getByTitle('Group by environment').evaluate((b) => b.classList.contains('active')), (v) => assert.ok(v))
    await page.screenshot({ path: join(buildDir, 'sidebar-environment.png') })
  } finally {
    await context.close()
    for (const c of saved) await deleteConnection(c.id)
  }
})
