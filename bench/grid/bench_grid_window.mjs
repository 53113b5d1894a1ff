// A large SQLite result from Run to the grid in the real window (kavrin under
// Xvfb, driven by WebKit's WebDriver), against `sqlite3 -json` writing the
// same rows to /dev/null.
//   KAVRIN_DESKTOP=BUILD_DIR/kavrin node bench/grid/bench_grid_window.mjs [rows...]
// Run is Ctrl+R in a query tab; the page notes the time of the key, of the
// first row drawn and of the footer showing every row, and the longest gap
// between two frames while the rows arrive (WebKit reports no long tasks).
import { spawnSync } from 'node:child_process'
import { closeSync, mkdtempSync, openSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { sqlite } from '../../tests/e2e/dbclients.mjs'
import { startXvfb } from '../../tests/e2e/desktop.mjs'
import { By, Key, startDriver, until } from '../../tests/e2e/webdriver.mjs'

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0)
if (sizes.length === 0) sizes.push(100_000, 1_000_000)
const most = Math.max(...sizes)
const dir = mkdtempSync(join(tmpdir(), 'kavrin-bench-window-'))
const file = join(dir, 'bench.db')
// The rows of bench_grid.mjs.
sqlite(
  file,
  `CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, price REAL, email TEXT, at TEXT, kind INTEGER, note TEXT, flag INTEGER, code TEXT);
   WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${most})
   INSERT INTO t SELECT x, 'name ' || x, x * 3, x * 0.25, 'user' || x || '@example.com', '2024-01-02 03:04:05.' || (x % 1000), x % 7, 'note for row ' || x, x % 2, hex(x) FROM c;`,
)
const selectOf = (n) => `SELECT * FROM t WHERE id <= ${n} ORDER BY id`

function timeCli(n) {
  const out = openSync('/dev/null', 'w')
  try {
    const t0 = process.hrtime.bigint()
    const r = spawnSync('sqlite3', ['-json', file, selectOf(n)], { stdio: ['ignore', out, 'pipe'] })
    if (r.status !== 0) throw new Error(String(r.stderr))
    return Number(process.hrtime.bigint() - t0) / 1e6
  } finally {
    closeSync(out)
  }
}

const x = await startXvfb(1200, 900)
const driver = await startDriver(x.display)
let app
try {
  app = await driver.launch()
  const find = (selector, timeout = 30000) => app.wait(until.elementLocated(By.css(selector)), timeout)
  await (await find('.sidebar-new')).click()
  await (await find('.new-connection-dropdown button:has(.kind-sqlite)')).click()
  for (const [field, value] of Object.entries({ name: 'Bench', host: file })) {
    const input = await find(`.connection-modal input[name="${field}"]`)
    await input.clear()
    await input.sendKeys(value)
  }
  await (await find('.connection-modal .button-primary')).click()
  await (await find('.sidebar-connection[data-connection="Bench"]')).click()
  await find('.sidebar-connection[data-connection="Bench"] .connected-dot')
  for (const n of sizes) {
    // Each size in a new tab, so no row of the one before counts as its first.
    const tabs = (await app.findElements(By.css('.tab-item[data-tab-id]'))).length
    await (await find('.tab-new')).click()
    await app.wait(async () => (await app.findElements(By.css('.tab-item[data-tab-id]'))).length === tabs + 1, 10000, 'no new tab')
    const cliMs = timeCli(n)
    const lines = await app.wait(async () => {
      for (const e of await app.findElements(By.css('.sql-editor-area .monaco-editor .view-lines'))) if (await e.isDisplayed()) return e
      return null
    }, 10000, 'no editor shown')
    await app.actions().click(lines).keyDown(Key.CONTROL).sendKeys('a').keyUp(Key.CONTROL).sendKeys(selectOf(n)).perform()
    // The page's own clock: from the Run key to the first row and to every row.
    await app.executeScript(`
      const want = ${n}
      const m = (window.__benchRun = { key: 0, first: 0, all: 0, gap: 0 })
      document.addEventListener('keydown', (e) => { if (e.ctrlKey && e.key === 'r' && !m.key) m.key = performance.now() }, { capture: true })
      let last = 0
      // The workspace keeps the views of hidden tabs: only what is shown counts.
      const shown = (selector) => [...document.querySelectorAll(selector)].find((e) => e.offsetParent !== null)
      const look = (now) => {
        if (m.key && last) m.gap = Math.max(m.gap, now - last)
        last = now
        if (m.key && !m.first && shown('.result-pane tr[data-row="0"]')) m.first = performance.now()
        const footer = shown('.result-pane .footer-count')?.textContent ?? ''
        if (m.first && footer.startsWith(want + ' rows') && !footer.includes('Loading')) { m.all = performance.now(); return }
        requestAnimationFrame(look)
      }
      requestAnimationFrame(look)`)
    await app.actions().keyDown(Key.CONTROL).sendKeys('r').keyUp(Key.CONTROL).perform()
    await app.wait(async () => (await app.executeScript('return window.__benchRun.all')) > 0, 120000, 'not all rows arrived')
    const m = await app.executeScript('return window.__benchRun')
    const all = m.all - m.key
    console.log(
      `real window SQLite ${n.toLocaleString('en')} x 10: Run to first row ${(m.first - m.key).toFixed(0)} ms, to all rows ${all.toFixed(0)} ms; ` +
        `sqlite3 -json to /dev/null ${cliMs.toFixed(0)} ms | ratio all rows / sqlite3 -json ${(all / cliMs).toFixed(2)}x | ` +
        `longest frame gap while rows arrive ${m.gap.toFixed(0)} ms`,
    )
  }
} finally {
  await app?.quit().catch(() => {})
  await driver.stop()
  await x.stop()
  rmSync(dir, { recursive: true, force: true })
}
