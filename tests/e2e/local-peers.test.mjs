// Other servers and users on the same machine: a page served from another
// port of 127.0.0.1 learns nothing of the token, and a flood of half-open
// connections does not keep the real page's calls from being answered.
import assert from 'node:assert/strict'
import { createServer } from 'node:http'
import { connect } from 'node:net'
import { after, before, test } from 'node:test'
import { openWindow, startBrowser, startCore, eventually } from './support.mjs'

let core
let browser
let context

before(async () => {
  core = await startCore()
  browser = await startBrowser()
  context = await browser.newContext()
})

after(async () => {
  await browser?.close()
  await core?.stop()
})

// A call as the page's bridge makes it: the token from the page's own storage, as a header.
function callFromPage(page, count) {
  return page.evaluate(async (n) => {
    const token = sessionStorage.getItem('kavrin-token')
    const answers = []
    for (let i = 0; i < n; i++) {
      const r = await fetch('/ipc/plugin%3Aapp%7Cversion', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': token },
        body: '{}',
      }).catch((e) => ({ status: String(e) }))
      answers.push(r.status === 200 ? (await r.json()).ok : r.status)
    }
    return answers
  }, count)
}

test('a page on another port of 127.0.0.1 sees no token, and the real page works after a reload', async () => {
  const page = await openWindow(context, core, 'main', '/')
  assert.ok(!page.url().includes('token='), page.url())
  await eventually(() => page.evaluate(() => document.cookie), (v) => assert.equal(v, ''))
  assert.deepEqual(await context.cookies(), [])

  // A hostile local server: what its page is sent and what it can read.
  const seen = []
  const hostile = createServer((req, res) => {
    seen.push({ url: req.url, cookie: req.headers.cookie })
    res.writeHead(200, { 'Content-Type': 'text/html' })
    res.end('<!doctype html><title>other</title><p>other server</p>')
  })
  await new Promise((r) => hostile.listen(0, '127.0.0.1', r))
  const other = await context.newPage()
  await other.goto(`http://127.0.0.1:${hostile.address().port}/`)
  const found = await other.evaluate(() => ({
    cookie: document.cookie,
    storage: sessionStorage.length + localStorage.length,
  }))
  hostile.close()
  assert.equal(found.cookie, '')
  assert.equal(found.storage, 0)
  assert.ok(seen.length > 0)
  for (const request of seen) assert.equal(request.cookie, undefined, request.url)
  await other.close()

  // Reloaded, the page keeps its token in its own storage: the event stream
  // and the calls go out with the header, and nothing carries it in the address.
  const requests = []
  page.on('request', (r) => {
    if (r.url().includes('/ipc/') || r.url().includes('/events')) requests.push(r)
  })
  await page.reload()
  await page.waitForSelector('#app > *')
  assert.ok(!page.url().includes('token='), page.url())
  await page.waitForFunction(() => window.__kavrinTest !== undefined)
  assert.deepEqual(await callFromPage(page, 3), ['0.5.1', '0.5.1', '0.5.1'])
  // The page tells the core on /events too that it is open, beside its stream.
  const events = () => requests.filter((r) => new URL(r.url()).pathname === '/events')
  const isPresence = (r) => new URL(r.url()).searchParams.has('presence')
  // The stream opens once the page before the reload has let go of it.
  await eventually(
    () => events().find((r) => !isPresence(r)),
    (stream) => assert.ok(stream, 'the reloaded page opened its event stream'),
  )
  const calls = requests.filter((r) => r.url().includes('/ipc/'))
  assert.ok(calls.length > 0)
  for (const r of [...calls, ...events()]) {
    assert.equal(r.headers()['x-kavrin-token'], core.token, r.url())
    assert.ok(!r.url().includes(core.token), r.url())
    // A presence notice may be cut off by the reload (the page before it says it has gone as it
    // unloads, and one saying it is open may still be on its way): no page waits for their answers.
    if (isPresence(r)) continue
    assert.equal((await r.response())?.status(), 200, r.url())
  }
  await page.screenshot({ path: process.env.KAVRIN_SCREENSHOT ?? '/dev/null' }).catch(() => {})
  await page.close()
})

test('with 300 slow sockets open, every call of the real page is answered', async () => {
  const page = await openWindow(context, core, 'main', '/')
  const port = Number(new URL(core.origin).port)
  let flooding = true
  let opened = 0
  const sockets = new Set()
  // Each sends one byte of a head and is opened again when the server drops it.
  const open = () => {
    if (!flooding) return
    const s = connect(port, '127.0.0.1', () => s.write('G'))
    opened++
    sockets.add(s)
    s.on('error', () => {})
    s.on('close', () => {
      sockets.delete(s)
      if (flooding) setTimeout(open, 20)
    })
  }
  for (let i = 0; i < 300; i++) open()
  await new Promise((r) => setTimeout(r, 500))
  try {
    // Through the page's own bridge, as the page calls.
    const answers = await page.evaluate(async (n) => {
      const out = []
      for (let i = 0; i < n; i++) out.push(await window.__kavrinTest.invoke('plugin:app|version', {}).catch((e) => String(e)))
      return out
    }, 40)
    assert.deepEqual(answers, Array(40).fill('0.5.1'))
    // The page's own event stream and start-up calls went on meanwhile.
    assert.ok(opened > 300, `the server dropped half-open connections: ${opened} opened`)
  } finally {
    flooding = false
    for (const s of sockets) s.destroy()
  }
  await page.close()
})
