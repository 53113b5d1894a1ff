// A large result from Run to the grid in the real window (kavrin under Xvfb,
// driven by WebKit's WebDriver), against the databases' own clients writing
// the same rows to /dev/null: `sqlite3 -json`, and `psql -At` and
// `mariadb -B` where their servers run (under scripts/services.sh).
//   KAVRIN_DESKTOP=BUILD_DIR/kavrin node bench/grid/bench_grid_window.mjs [rows...]
// Run is Ctrl+R in a query tab; the page notes the time of the key, of the
// first row drawn and of the footer showing every row, and the longest gap
// between two frames while the rows arrive (WebKit reports no long tasks).
// KAVRIN_BENCH_CPUS=2,3 runs the window, its core and the clients on those
// cores (run scripts/services.sh under the same `taskset` to pin the server);
// KAVRIN_BENCH_GRID_ONLY=PostgreSQL,MariaDB picks backends; KAVRIN_BENCH_ROUNDS
// sets the rounds (1), each in a new tab, peer first.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startXvfb } from '../../tests/e2e/desktop.mjs'
import { By, Key, startDriver, until } from '../../tests/e2e/webdriver.mjs'
import { benchBackends, median, pinToBenchCpus, selectOf, timeCli } from './shared.mjs'

pinToBenchCpus()

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0)
if (sizes.length === 0) sizes.push(100_000, 1_000_000)
const most = Math.max(...sizes)
const dir = mkdtempSync(join(tmpdir(), 'kavrin-bench-window-'))
const dbName = `bench_window_${process.pid}`
const backends = benchBackends({ dir, dbName, rows: most })

const x = await startXvfb(1200, 900)
const driver = await startDriver(x.display)
let app
try {
  app = await driver.launch()
  const find = (selector, timeout = 30000) => app.wait(until.elementLocated(By.css(selector)), timeout)
  const rounds = Math.max(1, Number(process.env.KAVRIN_BENCH_ROUNDS ?? 1))
  for (const b of backends) {
    const { dbType, host, port, user, password, database } = b.setup()
    // The connection form's fields: a SQLite file has only its path.
    const fields = dbType === 'sqlite' ? { host } : { host, port: String(port), user, password, database }
    const name = `Bench ${b.name}`
    await (await find('.sidebar-new')).click()
    await (await find(`.new-connection-dropdown button:has(.kind-${dbType})`)).click()
    for (const [field, value] of Object.entries({ name, ...fields })) {
      const input = await find(`.connection-modal input[name="${field}"]`)
      await input.clear()
      await input.sendKeys(value)
    }
    await (await find('.connection-modal .button-primary')).click()
    await (await find(`.sidebar-connection[data-connection="${name}"]`)).click()
    await find(`.sidebar-connection[data-connection="${name}"] .connected-dot`)
    try {
      for (const n of sizes) {
        const runs = []
        for (let round = 0; round < rounds; round++) {
          // Each run in a new tab, so no row of the one before counts as its first.
          const tabs = (await app.findElements(By.css('.tab-item[data-tab-id]'))).length
          await (await find('.tab-new')).click()
          await app.wait(async () => (await app.findElements(By.css('.tab-item[data-tab-id]'))).length === tabs + 1, 10000, 'no new tab')
          const cliMs = timeCli(b.cli(n))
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
          runs.push({ cliMs, first: m.first - m.key, all: m.all - m.key, gap: m.gap, ratio: (m.all - m.key) / cliMs })
        }
        const ratios = runs.map((r) => r.ratio)
        console.log(
          `real window ${b.name} ${n.toLocaleString('en')} x 10, ${rounds} rounds: Run to first row ${median(runs.map((r) => r.first)).toFixed(0)} ms, ` +
            `to all rows ${median(runs.map((r) => r.all)).toFixed(0)} ms; ${b.peer} to /dev/null ${median(runs.map((r) => r.cliMs)).toFixed(0)} ms | ` +
            `ratio all rows / ${b.peer} ${median(ratios).toFixed(2)}x (${Math.min(...ratios).toFixed(2)}-${Math.max(...ratios).toFixed(2)}x) | ` +
            `longest frame gap while rows arrive ${Math.max(...runs.map((r) => r.gap)).toFixed(0)} ms`,
        )
      }
    } finally {
      b.teardown()
    }
  }
} finally {
  await app?.quit().catch(() => {})
  await driver.stop()
  await x.stop()
  rmSync(dir, { recursive: true, force: true })
}
