// Starts kavrin-headless in a private folder and Debian's Chromium against it.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, extname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'
import { placeBinary } from './private_binary.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '..', '..')

export function headlessBinary() {
  return process.env.KAVRIN_HEADLESS ?? join(root, 'build', 'sanitize', 'kavrin-headless')
}

// The core keeps its settings beside its executable when that folder is
// writable, so each run gets a copy of the binary in a fresh folder.
// `env`: variables for the core's environment (test settings such as a shorter wait).
// `binary` runs another build of the core (a benchmark's earlier one).
export async function startCore({ env: extraEnv = {}, binary = headlessBinary() } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kavrin-e2e-'))
  const bin = join(dir, 'kavrin-headless')
  placeBinary(binary, bin)
  // XLS workbooks are read by a helper program that lies beside the executable.
  const xlsReader = join(dirname(headlessBinary()), 'kavrin-xls-reader')
  if (existsSync(xlsReader)) placeBinary(xlsReader, join(dirname(bin), 'kavrin-xls-reader'))
  const env = {
    ...process.env,
    HOME: dir,
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_DATA_HOME: join(dir, 'data'),
    ASAN_OPTIONS: 'detect_leaks=0',
    ...extraEnv,
  }
  const child = spawn(bin, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', (d) => (stderr += d))
  const url = await new Promise((resolveUrl, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`kavrin-headless did not start: ${stderr}`)), 60000)
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/KAVRIN_URL=(\S+)/)
      if (m) {
        clearTimeout(timer)
        resolveUrl(m[1])
      }
    })
    child.on('exit', (code) => reject(new Error(`kavrin-headless exited with ${code}: ${stderr}`)))
  })
  const parsed = new URL(url)
  return {
    url,
    origin: parsed.origin,
    token: parsed.searchParams.get('token'),
    dir,
    async invoke(cmd, args = {}, window = 'main') {
      const r = await fetch(`${parsed.origin}/ipc/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': parsed.searchParams.get('token'), 'X-Kavrin-Window': window },
        body: JSON.stringify(args),
      })
      return { status: r.status, body: await r.json().catch(() => null) }
    },
    async stop() {
      child.kill('SIGTERM')
      await new Promise((r) => (child.exitCode !== null ? r() : child.on('exit', r)))
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

// Pages load their test hooks (frontend/src/testing) only when the runner
// asks: each context of this browser sets the flag before a page's scripts
// run, popups included. `testHooks: false` gives the page a user gets.
// Debian's headless shell of Chromium (the same engine without the desktop
// browser's windows and services) costs half the processor time per page of
// /usr/bin/chromium; the tests run on it when it is installed. `executablePath`
// picks another build (the benchmarks keep the full browser).
const headlessShell = '/usr/lib/chromium/chromium-headless-shell'
export const fullChromium = '/usr/bin/chromium'

export async function startBrowser({ testHooks = true, executablePath } = {}) {
  const browser = await chromium.launch({
    executablePath: executablePath ?? process.env.CHROMIUM ?? (existsSync(headlessShell) ? headlessShell : fullChromium),
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  if (!testHooks) return browser
  const newContext = browser.newContext.bind(browser)
  browser.newContext = async (options) => {
    const context = await newContext(options)
    await context.addInitScript(() => {
      window.__kavrinTestHooks = true
    })
    return context
  }
  return browser
}

// A page of the window `label`, loaded from the core's own origin.
export async function openWindow(context, core, label, path = '/') {
  const page = await context.newPage()
  await page.addInitScript((l) => {
    window.name = l
  }, label)
  const sep = path.includes('?') ? '&' : '?'
  await page.goto(`${core.origin}${path}${sep}token=${core.token}`)
  await page.waitForSelector('#app > *')
  await page.waitForFunction(() => window.__kavrinTest !== undefined)
  return page
}

// The file of a front-end build in `dist` that serves the page's `pathname`
// (an address the build has no file for is the page itself), and its type.
export function distFile(dist, pathname) {
  const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.ttf': 'font/ttf' }
  let file = join(dist, pathname)
  if (pathname === '/' || !existsSync(file) || !extname(file)) file = join(dist, 'index.html')
  return { file, type: types[extname(file)] ?? 'application/octet-stream' }
}

// While developing, KAVRIN_E2E_DIST serves a freshly built front end in
// place of the one embedded in the executable.
export async function routeDistOf(context) {
  const dist = process.env.KAVRIN_E2E_DIST
  if (!dist) return
  const { readFileSync } = await import('node:fs')
  await context.route('**/*', (route) => {
    const url = new URL(route.request().url())
    if (url.pathname.startsWith('/ipc/') || url.pathname.startsWith('/events')) return route.continue()
    const { file, type } = distFile(dist, url.pathname)
    return route.fulfill({ body: readFileSync(file), contentType: type })
  })
}

// Answers the next native dialogs of a page, in order (null = cancelled).
export function queueDialogAnswers(page, ...answers) {
  return page.evaluate((a) => {
    window.__kavrinDialogQueue = [...(window.__kavrinDialogQueue ?? []), ...a]
  }, answers)
}

// The options the page's native dialogs were opened with, in order.
export function dialogCalls(page) {
  return page.evaluate(() => window.__kavrinDialogCalls ?? [])
}

// The servers that scripts/services.sh started, or null outside it.
export function testServer(prefix) {
  const e = process.env
  if (!e[`${prefix}_HOST`]) return null
  return { host: e[`${prefix}_HOST`], port: Number(e[`${prefix}_PORT`]), user: e[`${prefix}_USER`], password: e[`${prefix}_PASSWORD`] }
}

// Reads a value and checks it until the check passes or the deadline ends,
// then answers the value; past the deadline the check's own error is thrown,
// so a failure shows the last value read. A page applies a reply some time
// after the action that asked for it: a single read races that.
export async function eventually(read, check, { timeout = 15000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout
  for (;;) {
    try {
      const value = await read()
      await check(value)
      return value
    } catch (error) {
      if (Date.now() > deadline) throw error
    }
    await new Promise((r) => setTimeout(r, interval))
  }
}

// Waits until the session the core keeps lists exactly these tab ids (the
// page saves it a moment after the last change), so a reload restores them.
export async function sessionSaved(core, ids, { timeout = 20000 } = {}) {
  await eventually(
    async () => ((await core.invoke('load_session')).body.ok?.tabs ?? []).map((t) => t.id),
    (saved) => assert.deepEqual(saved, ids, 'the session the core keeps'),
    { timeout },
  )
}

// Waits until `fn`, run in the page, answers something truthy, and answers
// that. `fn` may be async: page.waitForFunction takes the promise it returns
// as the truthy answer and would not wait at all.
export async function waitForPageValue(page, fn, arg, { timeout = 15000, interval = 100 } = {}) {
  const deadline = Date.now() + timeout
  for (;;) {
    const value = await page.evaluate(fn, arg)
    if (value) return value
    if (Date.now() > deadline) throw new Error(`waited ${timeout} ms in vain for ${fn}`)
    await new Promise((r) => setTimeout(r, interval))
  }
}

// Saves a connection to the SQLite file `file` in the core; answers its id.
export async function saveSqliteConnection(core, id, name, file) {
  const config = { id, name, dbType: 'sqlite', host: file, port: 0, user: '', password: null, database: null, sslMode: null, serverVersion: null, group: null, environment: null }
  const saved = await core.invoke('save_connection', { config })
  if (saved.status !== 200) throw new Error(`save_connection: ${JSON.stringify(saved.body)}`)
  return id
}
