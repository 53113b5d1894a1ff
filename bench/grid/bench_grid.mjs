// A large result from Run to the grid, in a real browser page (Debian's
// Chromium against kavrin-headless, driven over its DevTools pipe without
// watching the page's network: see devtools_pipe.mjs), against the
// databases' own clients writing the same rows to /dev/null: `sqlite3 -json`,
// `psql -At` and `mariadb -B`.
//   node bench/grid/bench_grid.mjs BUILD_DIR [rows...]
// (MariaDB and PostgreSQL under scripts/services.sh; without their servers
// only SQLite runs.) For each backend at 100,000 and 1,000,000 rows of 10
// mixed columns, in KAVRIN_BENCH_ROUNDS interleaved rounds (3; the peer,
// then Kavrin, in each): Run to the first row painted and Run to the footer
// showing every row ("1000000 rows", loading over), each as a median and a
// ratio to the peer's time (goal: all rows at most 1.0x the peer, the first
// within 300 ms). After the rounds: the long tasks while rows arrive, the
// page's JS heap and the packed rows' bytes against the reply's size, and a
// scroll from top to bottom (frame times).
// KAVRIN_BENCH_CPUS=2,3 runs everything the bench starts (core, browser,
// peers) on those cores; run scripts/services.sh under the same `taskset`
// to pin the servers too. KAVRIN_BENCH_GRID_BEFORE=an/earlier/kavrin-headless
// measures that build of the core and its page in the same rounds, for a
// before and after. KAVRIN_BENCH_GRID_ONLY=SQLite,MariaDB picks backends;
// KAVRIN_E2E_DIST=another/dist serves another build of the page.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { fullChromium, startCore } from '../../tests/e2e/support.mjs'
import { startPipeBrowser } from './devtools_pipe.mjs'
import { benchBackends, median, pinToBenchCpus, selectOf, timeCli } from './shared.mjs'

pinToBenchCpus()

const buildDir = resolve(process.argv[2] ?? 'build')
process.env.KAVRIN_HEADLESS ??= join(buildDir, 'kavrin-headless')
const sizes = process.argv.slice(3).map(Number).filter((n) => n > 0)
if (sizes.length === 0) sizes.push(100_000, 1_000_000)
const most = Math.max(...sizes)
const rounds = Math.max(1, Number(process.env.KAVRIN_BENCH_ROUNDS ?? 3))
const beforeBinary = process.env.KAVRIN_BENCH_GRID_BEFORE ? resolve(process.env.KAVRIN_BENCH_GRID_BEFORE) : null

const dir = mkdtempSync(join(tmpdir(), 'kavrin-bench-grid-'))
const dbName = `bench_grid_${process.pid}`
const backends = benchBackends({ dir, dbName, rows: most })

// The reply as a caller receives it, as JSON or as the page's row frames: its
// size, and the core's time to its first and its last byte, and to the bytes
// of its first rows (past the JSON's columns, or its first rows frame): the
// first row cannot be drawn before them.
async function replyOf(core, config, n, accept = 'application/json') {
  const t0 = performance.now()
  const response = await fetch(`${core.origin}/ipc/execute_query`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': core.token, 'X-Kavrin-Window': 'bench', Origin: core.origin, Accept: accept },
    body: JSON.stringify({ id: config.id, query: selectOf(n), tableName: null, database: config.database, schema: null }),
  })
  if (!response.ok) throw new Error(`execute_query: ${response.status} ${await response.text()}`)
  let bytes = 0
  let firstMs = 0
  let rowsMs = 0
  // Frames: the magic, then a kind byte and a 4-byte length before each payload.
  const framed = accept !== 'application/json'
  let seen = Buffer.alloc(0)
  let nextFrame = 4
  for await (const chunk of response.body) {
    if (bytes === 0) firstMs = performance.now() - t0
    bytes += chunk.length
    if (rowsMs) continue
    if (!framed) {
      if (bytes > 1024) rowsMs = performance.now() - t0
      continue
    }
    seen = Buffer.concat([seen, chunk])
    while (!rowsMs && nextFrame + 5 <= seen.length) {
      if (seen[nextFrame] === 0x72) rowsMs = performance.now() - t0
      else nextFrame += 5 + seen.readUInt32LE(nextFrame + 1)
    }
  }
  return { bytes, firstMs, rowsMs, ms: performance.now() - t0 }
}

async function heap(page) {
  await page.call('HeapProfiler.collectGarbage')
  const { metrics } = await page.call('Performance.getMetrics')
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]))
  return m.JSHeapUsedSize
}

// Run in the grid's result pane, as the user's Run does it: to the first row
// drawn and to the footer showing all rows; with `details`, the long tasks,
// the memory held and a scroll to the bottom too.
async function measure(browser, core, config, n, details) {
  const page = await browser.newPage({ width: 1280, height: 800, init: 'window.__kavrinTestHooks = true; window.name = "main"', dist: process.env.KAVRIN_E2E_DIST })
  await page.goto(`${core.origin}/?token=${core.token}`)
  await page.waitFor(() => !!document.querySelector('#app > *') && window.__kavrinTest !== undefined)
  // A user's Run comes well after the window has shown: the page has been idle.
  await page.evaluate(() => new Promise((r) => requestIdleCallback(() => r(true), { timeout: 2000 })))
  if (details) await page.call('Performance.enable')
  await page.evaluate(
    ({ config, sql }) => {
      const tab = { id: 'b', title: 'Bench', type: 'sql_query', connectionId: config.id, database: config.database, schema: null, content: sql }
      window.__bench = window.__kavrinTest.mountGrid({ view: 'ResultPane', tab, connection: config })
      return window.__bench.host.connect(config.id)
    },
    { config, sql: selectOf(n) },
  )
  const base = details ? await heap(page) : 0
  const out = await page.evaluate(async ({ n, details }) => {
    const b = window.__bench
    const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)))
    const long = []
    const observer = new PerformanceObserver((list) => list.getEntries().forEach((e) => long.push(e.duration)))
    observer.observe({ type: 'longtask' })
    let first = 0
    let all = 0
    const t0 = performance.now()
    // Told of the page's changes instead of looking at every frame: a look
    // each frame asks the page for 60 frames a second, work it would not do
    // otherwise (half a second of the browser's processor time for a million
    // PostgreSQL rows on two cores). Each time is the start of the frame that
    // draws the change, as the look at every frame took it.
    const frameStart = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())))
    const watch = new Promise((resolve) => {
      let firstSeen = false
      const check = () => {
        if (!firstSeen && document.querySelector('tr[data-row="0"]')) {
          firstSeen = true
          void frameStart().then((t) => (first = t))
        }
        const footer = document.querySelector('.footer-count')?.textContent ?? ''
        if (firstSeen && footer.startsWith(`${n} rows`) && !footer.includes('Loading')) {
          changes.disconnect()
          void frameStart().then(async (t) => {
            all = t
            while (!first) await frameStart()
            resolve()
          })
        }
      }
      const changes = new MutationObserver(check)
      changes.observe(document.body, { childList: true, subtree: true, characterData: true })
    })
    await b.host.executeQueryInTab('b')
    const state = b.states.get('b')
    if (state.error) throw new Error(state.error)
    await watch
    observer.disconnect()
    const rows = state.results[0].rows
    if (!details) return { firstMs: first - t0, allMs: all - t0, count: rows.length }
    // Scroll from top to bottom in about 200 frames.
    const area = document.querySelector('.grid-scroll')
    const frames = []
    const step = Math.max(800, Math.ceil(area.scrollHeight / 200))
    let last = await new Promise((r) => requestAnimationFrame(r))
    while (area.scrollTop + area.clientHeight < area.scrollHeight - 1) {
      area.scrollTop += step
      const now = await new Promise((r) => requestAnimationFrame(r))
      frames.push(now - last)
      last = now
    }
    await painted()
    frames.sort((x, y) => x - y)
    return {
      firstMs: first - t0,
      allMs: all - t0,
      count: rows.length,
      packedBytes: typeof rows.byteSize === 'function' ? rows.byteSize() : 0,
      longTasks: long.filter((d) => d > 200).length,
      longest: long.length ? Math.max(...long) : 0,
      frameP95: frames[Math.min(frames.length - 1, Math.floor(frames.length * 0.95))] ?? 0,
      lastRow: document.querySelector('tr[data-row]:last-of-type td:nth-child(2)')?.textContent ?? document.querySelector('tr[data-row]:last-of-type td')?.textContent,
    }
  }, { n, details })
  const after = details ? await heap(page) : 0
  await page.close()
  return { ...out, heapBytes: after - base }
}

const f = (x, d = 0) => x.toFixed(d)
const mb = (bytes) => f(bytes / 2 ** 20)
const spread = (xs) => `${f(Math.min(...xs), 2)}-${f(Math.max(...xs), 2)}x`

const builds = [{ name: 'Kavrin', core: await startCore() }]
if (beforeBinary) builds.push({ name: 'before', core: await startCore({ binary: beforeBinary }) })
const browser = await startPipeBrowser(process.env.CHROMIUM ?? fullChromium)
try {
  for (const b of backends) {
    const config = { id: `bench${b.name}`, name: `Bench ${b.name}`, ...b.setup() }
    for (const { core } of builds) {
      const saved = await core.invoke('save_connection', { config })
      if (saved.status !== 200) throw new Error(JSON.stringify(saved.body))
      const connected = await core.invoke('connect', { config })
      if (connected.status !== 200) throw new Error(JSON.stringify(connected.body))
    }
    try {
      for (const n of sizes) {
        const peer = []
        const runs = Object.fromEntries(builds.map((x) => [x.name, []]))
        // Interleaved, so a busy machine weighs on each alike.
        for (let round = 0; round < rounds; round++) {
          peer.push(timeCli(b.cli(n)))
          for (const x of builds) {
            const r = await measure(browser, x.core, config, n, false)
            if (r.count !== n) throw new Error(`${b.name} (${x.name}): ${r.count} rows of ${n}`)
            runs[x.name].push({ ...r, ratio: r.allMs / peer[round] })
          }
        }
        const cliMs = median(peer)
        const line = [`${b.name} ${n.toLocaleString('en')} x 10, ${rounds} rounds: ${b.peer} to /dev/null ${f(cliMs)} ms`]
        for (const x of builds) {
          const m = runs[x.name]
          const ratios = m.map((r) => r.ratio)
          line.push(
            `${x.name}: first row ${f(median(m.map((r) => r.firstMs)))} ms, all rows ${f(median(m.map((r) => r.allMs)))} ms = ` +
              `${f(median(ratios), 2)}x ${b.peer} (${spread(ratios)})`,
          )
        }
        console.log(line.join(' | '))
        // The reply in each form, and what the page holds, from one more run.
        const core = builds[0].core
        const json = await replyOf(core, config, n)
        const frames = await replyOf(core, config, n, 'application/x-kavrin-rows')
        const r = await measure(browser, core, config, n, true)
        const held = r.heapBytes + r.packedBytes
        console.log(
          `  reply as JSON ${mb(json.bytes)} MB (core's first byte ${f(json.firstMs)} ms, first rows ${f(json.rowsMs)} ms, last ${f(json.ms)} ms), ` +
            `as row frames ${mb(frames.bytes)} MB (${f(frames.firstMs)} ms, ${f(frames.rowsMs)} ms, ${f(frames.ms)} ms) | ` +
            `heap +${mb(r.heapBytes)} MB + packed ${mb(r.packedBytes)} MB = ${f(held / frames.bytes, 2)}x the frames | ` +
            `long tasks over 200 ms: ${r.longTasks} (longest ${f(r.longest)} ms) | scroll p95 frame ${f(r.frameP95, 1)} ms, last row ${r.lastRow}`,
        )
      }
    } finally {
      b.teardown?.()
    }
  }
} finally {
  await browser.close()
  for (const { core } of builds) await core.stop()
  rmSync(dir, { recursive: true, force: true })
}
