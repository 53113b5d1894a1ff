// The main journey with the keyboard only: a connection opened from its row,
// tables opened from the object tree, tabs switched in the tab strip, menus
// walked with the arrows, and dialogs that take focus and keep Tab inside.
// What the journey changed is read back with sqlite3. Screenshots of the
// focus rings in both themes are left in build/.
import assert from 'node:assert/strict'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, startBrowser, startCore, waitForPageValue, eventually } from './support.mjs'

const shots = join(import.meta.dirname, '..', '..', 'build')
let core
let browser
let shopFile

const connection = (id, name, host) => ({
  config: { id, name, dbType: 'sqlite', host, port: 0, user: '', password: null, database: null, sslMode: null, serverVersion: null, group: null, environment: null },
})

before(async () => {
  core = await startCore()
  browser = await startBrowser()
  mkdirSync(shots, { recursive: true })
  shopFile = join(core.dir, 'shop.db')
  sqlite(
    shopFile,
    "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, 'apple'), (2, 'pear');" +
      "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, 'first'), (2, 'second');",
  )
  const other = join(core.dir, 'other.db')
  sqlite(other, 'CREATE TABLE t (id INTEGER);')
  for (const c of [connection('archive', 'Archive', other), connection('shop', 'Shop', shopFile)]) {
    const r = await core.invoke('save_connection', c)
    assert.equal(r.status, 200, JSON.stringify(r.body))
  }
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

async function mainPage(context, theme) {
  const cleared = await core.invoke('save_session', { state: { tabs: [] } })
  assert.equal(cleared.status, 200, JSON.stringify(cleared.body))
  const page = await openWindow(context, core, 'main')
  await page.evaluate((theme) => window.__kavrinTest.ui.setTheme(theme), theme)
  await page.waitForFunction((theme) => document.documentElement.classList.contains(theme), theme)
  await page.locator('.sidebar-connection[data-connection="Shop"]').waitFor()
  return page
}

// What has focus, as far as the journey cares.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement
    if (!el || el === document.body) return { none: true, classes: '' }
    const ring = el.matches('[role="treeitem"]') ? el.querySelector(':scope > .tree-row') : el
    const style = getComputedStyle(ring)
    return {
      role: el.getAttribute('role'),
      text: (el.matches('[role="treeitem"]') ? el.querySelector(':scope > .tree-row').textContent : el.textContent).trim(),
      connection: el.getAttribute('data-connection'),
      name: el.getAttribute('name'),
      level: el.getAttribute('aria-level'),
      expanded: el.getAttribute('aria-expanded'),
      selected: el.getAttribute('aria-selected'),
      inDialog: el.closest('[role="dialog"]')?.className ?? null,
      inMenu: el.closest('[role="menu"]')?.getAttribute('data-menu') ?? (el.closest('[role="menu"]') ? 'menu' : null),
      ring: style.outlineStyle === 'solid' ? style.outlineColor : null,
      classes: String(el.className),
    }
  })
}

// Waits until the focused element answers `holds`.
async function waitFocus(page, holds, what) {
  const deadline = Date.now() + 15000
  for (;;) {
    const now = await focused(page)
    if (holds(now)) return now
    if (Date.now() > deadline) throw new Error(`focus never reached ${what}: ${JSON.stringify(now)}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

// Presses `key` until focus is where `holds` says, as a user tabs along.
async function pressUntil(page, key, holds, what, most = 60) {
  for (let i = 0; i < most; i++) {
    if (holds(await focused(page))) return
    await page.keyboard.press(key)
  }
  throw new Error(`${key} never reached ${what}: ${JSON.stringify(await focused(page))}`)
}

const press = async (page, ...keys) => {
  for (const key of keys) await page.keyboard.press(key)
}
const activeTab = (page) => page.evaluate(() => document.querySelector('[role="tab"][aria-selected="true"]')?.getAttribute('title') ?? null)
const shownCell = (page, text) =>
  waitForPageValue(page, (t) => [...document.querySelectorAll('.table-view td')].some((td) => td.offsetParent && td.textContent.trim() === t), text)

for (const theme of ['dark', 'light']) {
  test(`${theme}: the main journey by keyboard alone`, async () => {
    sqlite(shopFile, "DELETE FROM notes; INSERT INTO notes VALUES (1, 'first'), (2, 'second');")
    const context = await browser.newContext({ viewport: { width: 1300, height: 850 } })
    await routeDistOf(context)
    try {
      const page = await mainPage(context, theme)
      // The theme's ring colour as the page computes colours.
      const ringColour = await page.evaluate(() => {
        const probe = document.body.appendChild(document.createElement('span'))
        probe.style.color = 'var(--focus-ring)'
        const colour = getComputedStyle(probe).color
        probe.remove()
        return colour
      })

      // The connection list is one tab stop; the arrows walk its rows.
      await pressUntil(page, 'Tab', (x) => !!x.connection, 'a connection row')
      await eventually(() => page.locator('.connection-row[tabindex="0"]').count(), (v) => assert.equal(v, 1, 'one row takes Tab'))
      let f = await focused(page)
      assert.equal(f.connection, 'Archive')
      assert.ok(f.ring, `the focused row shows a ring: ${JSON.stringify(f)}`)
      await press(page, 'ArrowDown')
      f = await waitFocus(page, (x) => x.connection === 'Shop', 'the second row')
      assert.equal(f.expanded, 'false')
      await press(page, 'Enter')
      await page.locator('.sidebar-connection[data-connection="Shop"] .connected-dot').waitFor()
      await page.screenshot({ path: join(shots, `keyboard-row-${theme}.png`) })

      // Into the tree: Right opens a node, then enters it; Enter opens a table.
      await page.locator('.connection-item[data-connection-id="shop"] [role="tree"] [role="treeitem"]').first().waitFor()
      await press(page, 'ArrowRight')
      f = await waitFocus(page, (x) => x.role === 'treeitem', 'the tree')
      assert.deepEqual([f.text, f.level, f.expanded], ['Default', '1', 'false'])
      await eventually(() => page.locator('[role="tree"] [tabindex="0"]').count(), (v) => assert.equal(v, 1, 'the tree is one tab stop'))
      await press(page, 'ArrowRight')
      await waitFocus(page, (x) => x.text === 'Default' && x.expanded === 'true', 'Default opened')
      await press(page, 'ArrowRight', 'ArrowRight')
      await waitFocus(page, (x) => x.text === 'Tables' && x.expanded === 'true', 'Tables opened')
      await press(page, 'ArrowRight')
      f = await waitFocus(page, (x) => x.text === 'items', 'the first table')
      assert.equal(f.level, '3')
      assert.equal(f.ring, ringColour, 'the node shows the theme ring')
      await page.screenshot({ path: join(shots, `keyboard-tree-${theme}.png`) })
      await press(page, 'Enter')
      await waitForPageValue(page, () => document.querySelector('[role="tab"][aria-selected="true"]')?.getAttribute('title') === 'items')
      await shownCell(page, 'apple')
      // Focus stays in the tree.
      await press(page, 'ArrowDown', 'Enter')
      await waitForPageValue(page, () => document.querySelector('[role="tab"][aria-selected="true"]')?.getAttribute('title') === 'notes')
      await shownCell(page, 'first')
      // Left walks back up to the connection's row.
      await waitFocus(page, (x) => x.text === 'notes', 'the second table')
      await press(page, 'ArrowLeft')
      await waitFocus(page, (x) => x.text === 'Tables', 'the parent node')
      await press(page, 'ArrowLeft')
      await waitFocus(page, (x) => x.text === 'Tables' && x.expanded === 'false', 'Tables closed')
      await press(page, 'ArrowLeft', 'ArrowLeft')
      await waitFocus(page, (x) => x.text === 'Default' && x.expanded === 'false', 'Default closed')
      await press(page, 'ArrowLeft')
      await waitFocus(page, (x) => x.connection === 'Shop', 'the connection row')

      // The tab strip: Tab enters at the active tab, arrows move, Enter picks.
      await pressUntil(page, 'Tab', (x) => x.role === 'tab', 'the tab strip')
      f = await focused(page)
      assert.deepEqual([f.text, f.selected], ['notes', 'true'])
      await eventually(() => page.locator('[role="tab"][tabindex="0"]').count(), (v) => assert.equal(v, 1, 'the strip is one tab stop'))
      await press(page, 'ArrowLeft')
      f = await waitFocus(page, (x) => x.text === 'items', 'the first tab')
      assert.equal(f.selected, 'false', 'moving does not pick')
      assert.equal(f.ring, ringColour, 'the tab shows the theme ring')
      await page.screenshot({ path: join(shots, `keyboard-tab-${theme}.png`) })
      await press(page, 'Enter')
      await waitForPageValue(page, () => document.querySelector('[role="tab"][aria-selected="true"]')?.getAttribute('title') === 'items')
      await shownCell(page, 'apple')
      await press(page, 'End')
      await waitFocus(page, (x) => x.text === 'notes', 'the last tab')
      await press(page, 'ArrowRight')
      await waitFocus(page, (x) => x.text === 'items', 'round to the first tab')

      // The "New Connection" menu: Enter opens it on its first entry, the
      // arrows go round, Escape closes it back to its button.
      await pressUntil(page, 'Shift+Tab', (x) => x.classes.includes('sidebar-new'), 'the New Connection button')
      await press(page, 'Enter')
      f = await waitFocus(page, (x) => !!x.inMenu, 'the drop-down')
      assert.equal(f.text, 'MySQL')
      await page.screenshot({ path: join(shots, `keyboard-menu-${theme}.png`) })
      await press(page, 'ArrowUp')
      await waitFocus(page, (x) => x.text === 'MongoDB', 'round to the last entry')
      await press(page, 'Escape')
      await waitFocus(page, (x) => x.classes.includes('sidebar-new'), 'the button again')
      await eventually(() => page.locator('.new-connection-dropdown').count(), (v) => assert.equal(v, 0))

      // The connection dialog takes focus on its first field, keeps Tab
      // inside, ignores Escape and gives focus back when it closes.
      await press(page, 'ArrowDown')
      await waitFocus(page, (x) => x.text === 'MySQL', 'the drop-down opened by ArrowDown')
      await press(page, 'ArrowDown', 'ArrowDown', 'Enter')
      await page.locator('.connection-modal').waitFor()
      await waitFocus(page, (x) => !!x.inDialog && x.name === 'name', 'the first field')
      await page.screenshot({ path: join(shots, `keyboard-dialog-${theme}.png`) })
      for (let i = 0; i < 16; i++) {
        await press(page, i % 3 === 2 ? 'Shift+Tab' : 'Tab')
        f = await focused(page)
        assert.ok(f.inDialog?.includes('connection-modal'), `Tab ${i} left the dialog: ${JSON.stringify(f)}`)
      }
      await press(page, 'Escape')
      await eventually(() => page.locator('.connection-modal').count(), (v) => assert.equal(v, 1, 'no key closes the connection dialog'))
      await pressUntil(page, 'Tab', (x) => x.name === 'name' && !!x.inDialog, 'the first field', 30)
      await press(page, 'Shift+Tab')
      await waitFocus(page, (x) => x.classes.includes('connection-close'), 'the close button before the first field')
      await press(page, 'Shift+Tab')
      // Save is disabled while the form is empty: Cancel is the last stop.
      await waitFocus(page, (x) => x.text === 'Cancel', 'round to the last button')
      await press(page, 'Enter')
      await page.locator('.connection-modal').waitFor({ state: 'detached' })
      await waitFocus(page, (x) => x.classes.includes('sidebar-new'), 'the button that opened the dialog')

      // The object menu by the menu key: the arrows, a submenu, and an item
      // whose confirmation dialog starts on Cancel and keeps Tab inside.
      await pressUntil(page, 'Shift+Tab', (x) => x.connection === 'Shop', 'the row last used')
      await press(page, 'ArrowRight')
      await waitFocus(page, (x) => x.text === 'Default', 'the tree again')
      await press(page, 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowDown')
      await waitFocus(page, (x) => x.text === 'notes', 'the notes table')
      await press(page, 'Shift+F10')
      f = await waitFocus(page, (x) => x.inMenu === 'object', 'the object menu')
      assert.equal(f.text, 'Query...')
      await press(page, 'ArrowRight')
      await waitFocus(page, (x) => x.inMenu === 'query' && x.text === 'SELECT', 'the submenu')
      await press(page, 'ArrowLeft')
      await waitFocus(page, (x) => x.text === 'Query...', 'back from the submenu')
      await eventually(() => page.locator('[data-menu="query"]').count(), (v) => assert.equal(v, 0))
      await pressUntil(page, 'ArrowDown', (x) => x.text === 'Empty Table', 'Empty Table')
      await press(page, 'Enter')
      await page.locator('.confirm-card').waitFor()
      await waitFocus(page, (x) => x.inDialog?.includes('confirm-card') && x.text === 'Cancel', 'Cancel of the confirmation')
      for (let i = 0; i < 5; i++) {
        await press(page, 'Tab')
        assert.ok((await focused(page)).inDialog?.includes('confirm-card'), `Tab ${i} left the confirmation`)
      }
      await pressUntil(page, 'Tab', (x) => x.text === 'Confirm', 'Confirm')
      await press(page, 'Enter')
      await page.locator('.confirm-card').waitFor({ state: 'detached' })
      await waitForPageValue(page, () => document.activeElement?.matches('[role="treeitem"][data-node-id$="-notes"]'))
      const deadline = Date.now() + 15000
      while (sqlite(shopFile, 'SELECT COUNT(*) FROM notes') !== '0') {
        assert.ok(Date.now() < deadline, 'the table was not emptied')
        await new Promise((r) => setTimeout(r, 100))
      }
      assert.equal(sqlite(shopFile, 'SELECT COUNT(*) FROM items'), '2')
    } finally {
      await context.close()
    }
  })
}
