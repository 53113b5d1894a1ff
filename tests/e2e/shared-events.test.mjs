// The windows of one browser share one event stream, so that the browser's few
// connections to the core are left to the calls; and a window that closes is
// gone from the core's list of windows as its page goes.
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { sqlite } from './dbclients.mjs'
import { eventually, openWindow, routeDistOf, startBrowser, startCore, waitForPageValue } from './support.mjs'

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

function call(page, cmd, args = {}) {
  return page.evaluate(
    ([c, a]) => window.__kavrinTest.invoke(c, a).then((v) => ({ ok: v }), (e) => ({ err: String(e) })),
    [cmd, args],
  )
}

// A statement that runs until it is cancelled.
const SLOW = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c'

test('with four windows open and slow calls pending, the main window is still answered', async () => {
  const file = join(core.dir, 'slow.db')
  sqlite(file, 'CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);')
  const config = { id: 'slow', name: 'Slow', dbType: 'sqlite', host: file, port: 0, user: '', password: '', database: null }
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } })
  await routeDistOf(context)
  try {
    const main = await openWindow(context, core, 'main')
    await main.evaluate(async (id) => {
      await window.__kavrinTest.connections.loadConnections()
      await window.__kavrinTest.connections.connect(id)
    }, config.id)
    const others = []
    for (const [label, path] of [
      ['settings', '/settings?window=true'],
      ['history', '/history'],
      ['history-detail', '/history-detail'],
    ]) {
      others.push(await openWindow(context, core, label, path))
    }
    // Every window is in the core's list, the main window too.
    await waitForPageValue(main, async () => {
      const open = await window.__kavrinTest.invoke('plugin:window|get_all_windows')
      return ['main', 'settings', 'history', 'history-detail'].every((l) => open.includes(l))
    })
    // Two calls that do not answer until they are cancelled, sent before the others.
    await main.evaluate(
      ([id, query]) => {
        window.__slowCalls = [1, 2].map((n) =>
          window.__kavrinTest.invoke('execute_query', { id, query, execId: `slow${n}` }).then(
            () => 'answered',
            (e) => String(e),
          ),
        )
      },
      [config.id, SLOW],
    )
    // The page's next calls are answered, one after another and at once.
    const answers = await Promise.race([
      (async () => {
        const out = []
        for (let i = 0; i < 3; i++) out.push(await call(main, 'get_connections'))
        out.push(...(await Promise.all([1, 2, 3].map(() => call(others[0], 'get_connections')))))
        return out
      })(),
      new Promise((resolve) => setTimeout(() => resolve('starved'), 20000)),
    ])
    assert.notEqual(answers, 'starved', 'the calls waited for a connection of the browser')
    for (const answer of answers) assert.ok('ok' in answer, JSON.stringify(answer))
    // The core knows a statement once its task has started, which on a busy
    // machine can be after these calls: ask until each one is found.
    for (const n of [1, 2]) {
      await eventually(() => call(main, 'cancel_query', { execId: `slow${n}` }), (v) => assert.deepEqual(v, { ok: true }), { timeout: 30000 })
    }
    await main.evaluate(() => Promise.all(window.__slowCalls))
  } finally {
    await context.close()
  }
})

test('a window closed by the browser is gone from the list at once, and opens again', async () => {
  const context = await browser.newContext({ viewport: { width: 1200, height: 800 } })
  await routeDistOf(context)
  try {
    const main = await openWindow(context, core, 'main')
    const create = () =>
      call(main, 'plugin:webview|create_webview_window', { options: { label: 'export', url: '/export', title: 'Export' } })
    for (let round = 0; round < 2; round++) {
      const opened = context.waitForEvent('page')
      assert.deepEqual(await create(), { ok: null })
      const exporter = await opened
      await exporter.waitForFunction(() => window.__kavrinTest !== undefined)
      await waitForPageValue(main, async () => (await window.__kavrinTest.invoke('plugin:window|get_all_windows')).includes('export'))
      // As the user closes it: the page goes, no call of its own.
      await exporter.close()
      // Gone well before a stream's keep-alive could have told.
      await waitForPageValue(
        main,
        async () => !(await window.__kavrinTest.invoke('plugin:window|get_all_windows')).includes('export'),
        null,
        { timeout: 1000, interval: 20 },
      )
    }
  } finally {
    await context.close()
  }
})
