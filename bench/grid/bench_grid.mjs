// The result grid in a real browser page (Debian's Chromium against
// kavrin-headless), against a peer drawn in the same page: a plain HTML
// table of every row, as a grid without virtual rows would draw it.
//   node bench/grid/bench_grid.mjs BUILD_DIR
// For 100,000 rows x 10 columns and 1,000,000 rows x 10 columns read from
// SQLite: the reply's time and parse, the time from the parsed reply to the
// first paint, frames while scrolling from top to bottom (frame times and
// long tasks over 50 ms), and the page's JS heap and DOM nodes.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { sqlite } from '../../tests/e2e/dbclients.mjs'
import { openWindow, startBrowser, startCore } from '../../tests/e2e/support.mjs'

const buildDir = resolve(process.argv[2] ?? 'build')
process.env.KAVRIN_HEADLESS ??= join(buildDir, 'kavrin-headless')

const dir = mkdtempSync(join(tmpdir(), 'kavrin-bench-grid-'))
const file = join(dir, 'empty.db')
sqlite(file, 'CREATE TABLE t (x INTEGER);')
const config = { id: 'benchgrid', name: 'Bench', dbType: 'sqlite', host: file, port: 0, user: '', password: null, database: null }
const query = (n) =>
  `WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ${n}) ` +
  `SELECT x AS id, 'name ' || x AS name, x * 3 AS qty, x * 0.25 AS price, 'user' || x || '@example.com' AS email, ` +
  `'2024-01-02 03:04:05.' || (x % 1000) AS at, x % 7 AS kind, 'note for row ' || x AS note, x % 2 = 0 AS flag, hex(x) AS code FROM c`

const core = await startCore()
const browser = await startBrowser()
await core.invoke('save_connection', { config })
const connected = await core.invoke('connect', { config })
if (connected.status !== 200) throw new Error(JSON.stringify(connected.body))

async function heap(cdp) {
  await cdp.send('HeapProfiler.collectGarbage')
  const { metrics } = await cdp.send('Performance.getMetrics')
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]))
  return { heapMb: m.JSHeapUsedSize / 2 ** 20, nodes: m.Nodes }
}

// In the page: fetch and parse the reply, draw it (grid or peer), scroll to the bottom.
async function measure(rows, which) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  const page = await openWindow(context, core, 'main', '/')
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  const base = await heap(cdp)
  const out = await page.evaluate(
    async ({ sql, which, config, token }) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())))
      const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)))
      const call = (cmd, args) =>
        fetch(`/ipc/${cmd}`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': token, 'X-Kavrin-Window': 'main' },
          body: JSON.stringify(args),
        })
      // A main page that loads starts its session afresh, so it connects itself.
      const c = await (await call('connect', { config })).text()
      if (!c.includes('"ok"')) throw new Error('connect: ' + c)
      const t0 = performance.now()
      const response = await call('execute_query', { id: config.id, query: sql, tableName: null, database: null, schema: null })
      const text = await response.text()
      const t1 = performance.now()
      const result = (which === 'grid' ? window.__kavrinTest.parseJson(text) : JSON.parse(text)).ok
      if (!result) throw new Error(`no result: ${text.slice(0, 300)}`)
      const t2 = performance.now()
      document.getElementById('app')?.remove()
      let area
      if (which === 'grid') {
        window.__bench = window.__kavrinTest.mountGrid({ view: 'DataGrid', tab: { id: 'b', title: 'b', type: 'sql_query', connectionId: config.id }, connection: config, result })
        await window.__bench.nextTick()
        area = document.querySelector('.grid-scroll')
        if (!area) throw new Error(`no grid: ${document.body.innerText.slice(0, 300)}`)
      } else {
        area = document.createElement('div')
        area.style.cssText = 'position:fixed;inset:0;overflow:auto;font:12px monospace'
        const table = document.createElement('table')
        const head = table.createTHead().insertRow()
        for (const c of result.columns) head.insertCell().textContent = c
        const body = table.createTBody()
        for (const row of result.rows) {
          const tr = body.insertRow()
          for (const c of result.columns) tr.insertCell().textContent = row[c] === null ? 'NULL' : String(row[c])
        }
        area.appendChild(table)
        document.body.appendChild(area)
      }
      const t3 = await painted()
      // Scroll from top to bottom, one step per frame.
      const long = []
      const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)))
      observer.observe({ type: 'longtask' })
      const frames = []
      const step = Math.max(800, Math.ceil(area.scrollHeight / 1000))
      let last = await frame()
      while (area.scrollTop + area.clientHeight < area.scrollHeight - 1) {
        area.scrollTop += step
        const now = await frame()
        frames.push(now - last)
        last = now
      }
      await frame()
      observer.disconnect()
      const lastRow = which === 'grid' ? document.querySelector('tr[data-row]:last-of-type td')?.textContent : area.querySelector('tbody tr:last-child td')?.textContent
      frames.sort((a, b) => a - b)
      const pct = (p) => frames[Math.min(frames.length - 1, Math.floor(frames.length * p))]
      return {
        replyMb: text.length / 2 ** 20,
        replyMs: t1 - t0,
        parseMs: t2 - t1,
        paintMs: t3 - t2,
        frames: frames.length,
        frameMedian: pct(0.5),
        frameP95: pct(0.95),
        frameMax: frames[frames.length - 1],
        longTasks: long.length,
        longestTask: long.length ? Math.max(...long) : 0,
        lastRow,
      }
    },
    { sql: query(rows), which, config, token: core.token },
  )
  const mem = await heap(cdp)
  await context.close()
  return { ...out, heapMb: mem.heapMb - base.heapMb, nodes: mem.nodes }
}

const f = (n, d = 1) => n.toFixed(d)
function line(name, r) {
  console.log(
    `${name.padEnd(26)} reply ${f(r.replyMb)} MB in ${f(r.replyMs, 0)} ms, parse ${f(r.parseMs, 0)} ms, first paint ${f(r.paintMs, 0)} ms | ` +
      `scroll ${r.frames} frames: median ${f(r.frameMedian)} ms, p95 ${f(r.frameP95)} ms, max ${f(r.frameMax)} ms, long tasks ${r.longTasks} (longest ${f(r.longestTask, 0)} ms) | ` +
      `heap +${f(r.heapMb, 0)} MB, ${r.nodes} DOM nodes, last row ${r.lastRow}`,
  )
}

try {
  const grid = await measure(100_000, 'grid')
  line('grid 100,000 x 10', grid)
  const peer = await measure(100_000, 'peer')
  line('plain table 100,000 x 10', peer)
  console.log(
    `ratio (plain table / grid): first paint ${f(peer.paintMs / grid.paintMs)}x, p95 frame ${f(peer.frameP95 / grid.frameP95)}x, ` +
      `heap ${f(peer.heapMb / grid.heapMb)}x, DOM nodes ${f(peer.nodes / grid.nodes)}x`,
  )
  const million = await measure(1_000_000, 'grid')
  line('grid 1,000,000 x 10', million)
} finally {
  await browser.close()
  await core.stop()
  rmSync(dir, { recursive: true, force: true })
}
