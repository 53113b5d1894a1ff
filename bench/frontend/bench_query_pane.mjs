// Query tab speed in Chromium against kavrin-headless (the pages as built
// into it), each figure against a peer measured in the same page:
//   node bench/frontend/bench_query_pane.mjs BUILD_DIR [runs]
// 1. Reply to first paint: a 100,000-row x 10-column result handed to the
//    query store until the result pane has painted, against the same rows
//    written as a plain HTML table.
// 2. Typing latency in a 5,000-line editor with completion and linting on
//    (a schema listing loaded): key press to the next painted frame, against
//    a plain textarea holding the same text.
import { execFileSync } from 'node:child_process'
import { join, resolve } from 'node:path'

const buildDir = resolve(process.argv[2] ?? 'build')
const runs = Number(process.argv[3] ?? 5)
process.env.KAVRIN_HEADLESS ??= join(buildDir, 'kavrin-headless')
const { fullChromium, openWindow, startBrowser, startCore } = await import('../../tests/e2e/support.mjs')

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * 0.95))]

const core = await startCore()
const browser = await startBrowser({ executablePath: process.env.CHROMIUM ?? fullChromium })
try {
  const db = join(core.dir, 'bench.db')
  execFileSync('sqlite3', [db, 'CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT, email TEXT); CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, total INTEGER);'])
  const config = { id: 'bench', name: 'Bench', dbType: 'sqlite', host: db, port: 0, user: '', password: null, database: null, sslMode: null, serverVersion: null, group: null, environment: null }
  await core.invoke('save_connection', { config })
  await core.invoke('connect', { config })
  await core.invoke('refresh_schema_cache', { id: 'bench' })

  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } })
  const page = await openWindow(context, core, 'main', '/')
  await page.evaluate(async () => {
    const { tabs, connections } = await window.__kavrinTest.stores()
    await connections.loadConnections()
    tabs.addTab({ id: 'bench-tab', title: 'Bench', type: 'sql_query', connectionId: 'bench', content: 'SELECT 1', isDirty: false })
    window.__kavrinTest.mountTabView('query', 'bench-tab')
  })
  await page.waitForSelector('.monaco-editor .view-lines')

  // 1. Reply to first paint.
  const paint = await page.evaluate(async (runs) => {
    const { query } = await window.__kavrinTest.stores()
    const columns = Array.from({ length: 10 }, (_, i) => `col_${i}`)
    const rows = Array.from({ length: 100000 }, (_, r) => Object.fromEntries(columns.map((c, i) => [c, i === 0 ? r : `value ${r}-${i}`])))
    const reply = { columns, columnTypes: columns.map(() => 'TEXT'), rows, affectedRows: 0, executionTimeMs: 1, primaryKeys: [], tableName: null, query: 'SELECT ...' }
    const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)))
    const pane = [], peer = []
    for (let i = 0; i < runs; i++) {
      query.queryResults.set('bench-tab', { loading: false, results: [], error: null, messages: [] })
      await painted()
      let t = performance.now()
      query.queryResults.set('bench-tab', { loading: false, results: [{ ...reply }], error: null, messages: [], totalTimeMs: 1, elapsedMs: 1 })
      await painted()
      if (!document.querySelector('[data-role="result-row"]')) throw new Error('the pane painted no row')
      pane.push(performance.now() - t)

      const host = document.createElement('div')
      host.style.cssText = 'position:fixed;left:0;top:0;width:50%;height:50%;overflow:auto;z-index:99;background:#fff'
      document.body.appendChild(host)
      t = performance.now()
      // The plain way: one markup string of every row, escaped, set at once.
      const esc = (v) => String(v).replace(/&/g, '&amp;').replace(/</g, '&lt;')
      const parts = ['<table><thead><tr>', ...columns.map((c) => `<th>${esc(c)}</th>`), '</tr></thead><tbody>']
      for (const row of rows) parts.push('<tr>', ...columns.map((c) => `<td>${esc(row[c])}</td>`), '</tr>')
      parts.push('</tbody></table>')
      host.innerHTML = parts.join('')
      await painted()
      peer.push(performance.now() - t)
      host.remove()
      await painted()
    }
    return { pane, peer }
  }, runs)

  // 2. Typing latency.
  const text = Array.from({ length: 5000 }, (_, i) => `SELECT u.name, o.total FROM users u JOIN orders o ON o.user_id = u.id WHERE o.id = ${i};`).join('\n')
  await page.evaluate((t) => window.__kavrinTest.setEditorText(t), text)
  await page.evaluate((t) => {
    const area = document.createElement('textarea')
    area.id = 'peer-textarea'
    area.value = t
    area.style.cssText = 'position:fixed;right:0;bottom:0;width:400px;height:200px;z-index:99'
    document.body.appendChild(area)
    window.__latencies = []
    document.addEventListener(
      'keydown',
      () => {
        const t0 = performance.now()
        requestAnimationFrame(() => setTimeout(() => window.__latencies.push(performance.now() - t0), 0))
      },
      true,
    )
  }, text)
  async function typeInto(selector, click) {
    await page.evaluate(() => (window.__latencies = []))
    await click()
    for (let burst = 0; burst < 5; burst++) {
      for (const ch of ' AND u.name = x') await page.keyboard.type(ch, { delay: 40 })
      await page.waitForTimeout(700) // the linter runs in the pause
    }
    await page.waitForTimeout(200)
    return page.evaluate(() => window.__latencies.slice())
  }
  const editorKeys = await typeInto('.monaco-editor', async () => {
    await page.click('.monaco-editor .view-lines')
    await page.keyboard.press('Control+End')
  })
  const markers = await page.evaluate(() => window.__kavrinTest.lintMarkers().then((m) => m.length))
  const peerKeys = await typeInto('#peer-textarea', async () => {
    await page.click('#peer-textarea')
    await page.keyboard.press('Control+End')
  })

  const ms = (x) => `${x.toFixed(1)} ms`
  console.log(`reply to first paint, 100,000 x 10 (median of ${runs}): result pane ${ms(median(paint.pane))}, plain HTML table ${ms(median(paint.peer))}, ratio ${(median(paint.pane) / median(paint.peer)).toFixed(4)}`)
  console.log(`typing in 5,000 lines (${editorKeys.length} keys, ${markers} lint markers at the end): editor median ${ms(median(editorKeys))} p95 ${ms(p95(editorKeys))}; plain textarea median ${ms(median(peerKeys))} p95 ${ms(p95(peerKeys))}; ratio of medians ${(median(editorKeys) / median(peerKeys)).toFixed(2)}`)
  await context.close()
} finally {
  await browser.close()
  await core.stop()
}
