// Paging a MariaDB table of 2,500 rows: "View Last Page" from the object tree
// opens on page 3 every time, and page changes count the rows no more: the
// server's general log holds one COUNT(*) over three page changes, and one
// more after Reload.
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'
import { mariadb } from './dbclients.mjs'
import { openWindow, routeDistOf, startBrowser, startCore, testServer, waitForPageValue } from './support.mjs'

const mysqlServer = testServer('KAVRIN_TEST_MYSQL')
const db = `kav_paging_${process.pid}_${Date.now() % 100000}`
const skip = !mysqlServer && 'no MariaDB server (run under scripts/services.sh)'

let core
let browser

before(async () => {
  if (!mysqlServer) return
  mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}; CREATE DATABASE ${db};`)
  const rows = Array.from({ length: 2500 }, (_, i) => `(${i + 1})`).join(',')
  mariadb(mysqlServer, db, `CREATE TABLE lastpage (id INT PRIMARY KEY); INSERT INTO lastpage VALUES ${rows};
    CREATE TABLE counted (id INT PRIMARY KEY); INSERT INTO counted VALUES ${rows};`)
  core = await startCore()
  browser = await startBrowser()
  const config = { id: 'paging', name: 'Paging', dbType: 'mySQL', ...mysqlServer, database: db, sslMode: null, serverVersion: null, group: null, environment: null }
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
})

after(async () => {
  await browser?.close()
  await core?.stop()
  if (mysqlServer) mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${db}`)
})

const treeRow = (page, id) => page.locator(`.tree-node[data-node-id="${id}"] > .tree-row`).first()

async function mainPage(context) {
  assert.equal((await core.invoke('save_session', { state: { tabs: [] } })).status, 200)
  const page = await openWindow(context, core, 'main')
  await page.locator('.connection-item[data-connection-id="paging"] .connection-row').click()
  await page.locator('.connection-item[data-connection-id="paging"] .connected-dot[title="Connected"]').waitFor()
  for (const id of [`catalog-${db}`, `cat-catalog-${db}-Tables`]) await treeRow(page, id).click()
  return page
}

const activeTab = (page) =>
  page.evaluate(() => {
    const t = window.__kavrinTest.tabs
    const tab = t.tabs.find((x) => x.id === t.activeTabId)
    return tab ? { id: tab.id, pagination: { ...tab.pagination } } : null
  })

test('View Last Page from the object tree opens on the last page every time', { skip }, async () => {
  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  await routeDistOf(context)
  try {
    const page = await mainPage(context)
    const node = treeRow(page, `obj-cat-catalog-${db}-Tables-lastpage`)
    for (let attempt = 1; attempt <= 3; attempt++) {
      await node.click({ button: 'right' })
      await page.locator('.popup-menu[data-menu="object"]').getByRole('menuitem', { name: 'View Last Page', exact: true }).click()
      // The tab settles on the rows from id 2001, the first of page 3.
      const tab = await waitForPageValue(page, async () => {
        const t = window.__kavrinTest.tabs
        const open = t.tabs.find((x) => x.id === t.activeTabId && x.type === 'table_data')
        const { query } = await window.__kavrinTest.stores()
        const state = query.queryResults.get(open?.id)
        const first = !state?.loading && state?.results?.[0]?.rows?.length ? state.results[0].rows.cell(0, 0) : null
        return first === 2001 ? { id: open.id, page: open.pagination.page, total: open.pagination.total } : null
      }).catch((e) => assert.fail(`attempt ${attempt} did not reach the last page: ${e.message}`))
      assert.deepEqual({ page: tab.page, total: tab.total }, { page: 3, total: 2500 }, `attempt ${attempt}`)
      await page.locator(`[data-tab-content="${tab.id}"]`).getByText('2001', { exact: true }).first().waitFor({ timeout: 15000 })
      await page.evaluate((id) => window.__kavrinTest.tabs.closeTab(id), tab.id)
    }
  } finally {
    await context.close()
  }
})

test('a table opened on its last page is counted once, page changes send no COUNT(*), Reload counts again', { skip }, async () => {
  // The row counts the server ran on this table (each is prepared, then run);
  // this query, logged too, names the log and is left out.
  const counts = () =>
    Number(mariadb(mysqlServer, null, "SELECT COUNT(*) FROM mysql.general_log WHERE command_type = 'Query' AND argument LIKE 'SELECT COUNT(*)%.`counted`' AND argument NOT LIKE '%general_log%'"))
  mariadb(mysqlServer, null, "SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; SET GLOBAL general_log = 1;")
  const context = await browser.newContext({ viewport: { width: 1300, height: 800 } })
  await routeDistOf(context)
  try {
    const page = await mainPage(context)
    // Opened on its last page: one count serves the tab's first run and the move.
    await treeRow(page, `obj-cat-catalog-${db}-Tables-counted`).click({ button: 'right' })
    await page.locator('.popup-menu[data-menu="object"]').getByRole('menuitem', { name: 'View Last Page', exact: true }).click()
    const opened = await waitForPageValue(page, () => {
      const t = window.__kavrinTest.tabs
      const tab = t.tabs.find((x) => x.id === t.activeTabId && x.type === 'table_data')
      return tab?.pagination?.total === 2500 ? tab.id : null
    })
    const grid = page.locator(`[data-tab-content="${opened}"]`)
    const onPage = async (n) => waitForPageValue(page, async ([id, n]) => {
      const { query, tabs } = await window.__kavrinTest.stores()
      const tab = tabs.tabs.find((x) => x.id === id)
      const state = query.queryResults.get(id)
      return tab.pagination.page === n && !state.loading && state.results.length > 0
    }, [opened, n])
    await onPage(3)
    for (const [button, page] of [['Previous Page', 2], ['Previous Page', 1], ['Next Page', 2]]) {
      await grid.locator(`button[title="${button}"]`).click()
      await onPage(page)
    }
    assert.equal(counts(), 1)
    await grid.locator('button:has-text("Reload")').first().click()
    const deadline = Date.now() + 15000
    while (counts() < 2 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100))
    assert.equal(counts(), 2)
  } finally {
    await context.close()
    mariadb(mysqlServer, null, 'SET GLOBAL general_log = 0; TRUNCATE mysql.general_log;')
  }
})
