// The desktop app itself driven through WebKitGTK's WebDriver: Debian's
// WebKitWebDriver starts build/kavrin with --automation on a private X
// server, and each session drives the main window's own page.
import { spawn } from 'node:child_process'
import { readdirSync, readlinkSync } from 'node:fs'
import { createServer } from 'node:net'
import { By, until, WebDriver } from 'selenium-webdriver'
import { Executor, HttpClient } from 'selenium-webdriver/http/index.js'
import { desktopWorkspace, outputLines, startKeyring } from './desktop.mjs'

export { By, Key, until } from 'selenium-webdriver'

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolvePort(port))
    })
  })
}

// The processes running this copy of the app.
function appPids(bin) {
  const pids = []
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue
    try {
      if (readlinkSync(`/proc/${pid}/exe`) === bin) pids.push(Number(pid))
    } catch {
      // gone, or not ours to read
    }
  }
  return pids
}

async function eventually(check, timeout, what) {
  const end = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

// A WebKitWebDriver on `display` whose sessions each start the app in one
// workspace: a restart finds what the previous run left there. The app's own
// output (it inherits the driver's) is in `lines`. `extraEnv` goes to the
// driver and the app. With `keyring: false` the app runs with no session bus,
// so no Secret Service at all.
export async function startDriver(display, extraEnv = {}, { keyring: withKeyring = true } = {}) {
  const workspace = desktopWorkspace()
  const env = { ...workspace.env(display), ...extraEnv }
  if (!withKeyring) env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${workspace.dir}/no-session-bus`
  const keyring = withKeyring ? await startKeyring(env) : { stop: async () => {} }
  const port = await freePort()
  const child = spawn('WebKitWebDriver', [`--port=${port}`], {
    cwd: workspace.dir,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  const out = outputLines(child)
  const exited = new Promise((r) => child.on('exit', r))
  const url = `http://127.0.0.1:${port}`
  await eventually(
    () => fetch(`${url}/status`).then((r) => r.ok, () => child.exitCode !== null && Promise.reject(new Error(out.output()))),
    15000,
    'WebKitWebDriver',
  )
  const driver = {
    ...out,
    dir: workspace.dir,
    // Starts the app and waits for its main window's page.
    async launch() {
      const capabilities = { 'webkitgtk:browserOptions': { binary: workspace.bin, args: ['--automation'] } }
      const session = await WebDriver.createSession(new Executor(new HttpClient(url)), capabilities)
      await session.wait(until.elementLocated(By.css('#app > *')), 30000)
      return session
    },
    // Closes the main window as a user would, and waits for the app to end.
    async quit(session) {
      await session.close()
      await session.quit().catch(() => {})
      await eventually(() => appPids(workspace.bin).length === 0, 30000, 'the app to end')
    },
    // Ends the session and whatever of the app is left, so a journey that
    // failed half way does not leave its app in the way of the next one.
    async end(session) {
      await session?.quit().catch(() => {})
      for (const pid of appPids(workspace.bin)) {
        try {
          process.kill(pid, 'SIGKILL')
        } catch {
          // ended meanwhile
        }
      }
      await eventually(() => appPids(workspace.bin).length === 0, 30000, 'the app to end')
    },
    async stop() {
      for (const pid of appPids(workspace.bin)) process.kill(pid, 'SIGKILL')
      child.kill('SIGTERM')
      await exited
      await keyring.stop()
      workspace.remove()
    },
  }
  return driver
}

// The app started by hand with `args` and WebKit's remote inspector on, and a
// WebKitWebDriver pointed at it: what another local program could try on a
// running app.
export async function driverAtRunningApp(display, args) {
  const workspace = desktopWorkspace()
  const env = workspace.env(display)
  const inspector = await freePort()
  env.WEBKIT_INSPECTOR_SERVER = `127.0.0.1:${inspector}`
  const app = spawn(workspace.bin, args, { cwd: workspace.dir, env, stdio: ['ignore', 'pipe', 'pipe'] })
  const appExited = new Promise((r) => app.on('exit', r))
  await outputLines(app).waitFor(/Root mounted on window: main$/)
  const port = await freePort()
  const child = spawn('WebKitWebDriver', [`--port=${port}`, `--target=127.0.0.1:${inspector}`], {
    env,
    stdio: ['ignore', 'ignore', 'ignore'],
  })
  const exited = new Promise((r) => child.on('exit', r))
  const url = `http://127.0.0.1:${port}`
  await eventually(() => fetch(`${url}/status`).then((r) => r.ok, () => false), 15000, 'WebKitWebDriver')
  return {
    // The new session's id, or null when none is made within `ms`.
    async newSession(ms) {
      try {
        const r = await fetch(`${url}/session`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ capabilities: {} }),
          signal: AbortSignal.timeout(ms),
        })
        return (await r.json())?.value?.sessionId ?? null
      } catch {
        return null
      }
    },
    async stop() {
      child.kill('SIGTERM')
      await exited
      if (app.exitCode === null && app.signalCode === null) app.kill('SIGTERM')
      await appExited
      workspace.remove()
    },
  }
}
