// Starts the desktop app on a private X server, with its own folders.
import { spawn, spawnSync, execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { placeBinary } from './private_binary.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '..', '..')

export function desktopBinary() {
  return process.env.KAVRIN_DESKTOP ?? join(root, 'build', 'sanitize', 'kavrin')
}

// Xvfb picks a free display and writes its number to the pipe at fd 3.
export async function startXvfb(width = 1400, height = 1000) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  })
  let stderr = ''
  child.stderr.on('data', (d) => (stderr += d))
  const display = await new Promise((resolveDisplay, reject) => {
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr}`)), 60000)
    let out = ''
    child.stdio[3].on('data', (d) => {
      out += d
      const m = out.match(/^(\d+)\n/)
      if (m) {
        clearTimeout(timer)
        resolveDisplay(`:${m[1]}`)
      }
    })
    child.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)))
  })
  return {
    display,
    async stop() {
      child.kill('SIGTERM')
      await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.on('exit', r)))
    },
  }
}

// A private folder for one app: a copy of the binary (the core keeps its
// settings beside its executable), its home and XDG folders, and the
// environment to run it in on `display`, with tracing on (one stderr line per
// page load and per call, and the pages' console on stdout).
export function desktopWorkspace(binary = desktopBinary()) {
  const dir = mkdtempSync(join(tmpdir(), 'kavrin-desktop-'))
  const bin = join(dir, 'kavrin')
  placeBinary(binary, bin)
  return {
    dir,
    bin,
    env(display) {
      const env = {
        ...process.env,
        DISPLAY: display,
        HOME: dir,
        XDG_CONFIG_HOME: join(dir, 'config'),
        XDG_DATA_HOME: join(dir, 'data'),
        XDG_CACHE_HOME: join(dir, 'cache'),
        XDG_RUNTIME_DIR: dir,
        NO_AT_BRIDGE: '1',
        KAVRIN_TRACE: '1',
        ASAN_OPTIONS: 'detect_leaks=0',
        UBSAN_OPTIONS: `print_stacktrace=1:suppressions=${join(here, 'ubsan.supp')}`,
      }
      delete env.WAYLAND_DISPLAY
      delete env.DBUS_SESSION_BUS_ADDRESS
      return env
    },
    remove() {
      // WebKit's helper processes may still be writing their last files; on a
      // loaded machine they can outlive the app by seconds. A folder left in
      // the temporary directory then is no failure of the test.
      try {
        rmSync(dir, { recursive: true, force: true, maxRetries: 50, retryDelay: 100 })
      } catch (e) {
        console.error(`[desktop] left ${dir}: ${e.message}`)
      }
    },
  }
}

// A private D-Bus session holding an unlocked GNOME Keyring for an app run
// in `env` (its keyrings land in that env's data folder): saved passwords go
// there, never to the user's keyring, and no keyring prompt opens on the
// screen. Adds the bus's address to `env`.
export async function startKeyring(env) {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { env, stdio: ['ignore', 'pipe', 'ignore'] })
  const address = await new Promise((resolveAddress, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error('dbus-daemon did not start')), 60000)
    bus.stdout.on('data', (d) => {
      out += d
      if (out.includes('\n')) {
        clearTimeout(timer)
        resolveAddress(out.split('\n')[0].trim())
      }
    })
    bus.on('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)))
  })
  env.DBUS_SESSION_BUS_ADDRESS = address
  const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  })
  keyring.stdin.end('kavrin-test-keyring')
  // A call before it owns the name would start a second, locked daemon.
  for (let i = 0; ; i++) {
    const owned = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, encoding: 'utf8' })
    if (/boolean true/.test(owned.stdout)) break
    if (i > 200) throw new Error('gnome-keyring-daemon did not start')
    await new Promise((r) => setTimeout(r, 50))
  }
  return {
    async stop() {
      for (const child of [keyring, bus]) {
        if (child.exitCode !== null || child.signalCode !== null) continue
        child.kill('SIGTERM')
        await new Promise((r) => child.on('exit', r))
      }
    },
  }
}

// The lines a child process prints, kept with the time they came.
export function outputLines(child) {
  const lines = []
  const waiters = []
  const feed = (chunk) => {
    for (const line of String(chunk).split('\n')) {
      if (!line) continue
      lines.push({ line, at: process.hrtime.bigint() })
      for (const w of [...waiters]) {
        if (w.pattern.test(line)) {
          waiters.splice(waiters.indexOf(w), 1)
          w.resolve(line)
        }
      }
    }
  }
  child.stdout.on('data', feed)
  child.stderr.on('data', feed)
  const out = {
    lines,
    output: () => lines.map((l) => l.line).join('\n'),
    // The first line matching `pattern` among those from index `since` on,
    // now or later.
    waitFor(pattern, timeout = 30000, since = 0) {
      const seen = lines.slice(since).find((l) => pattern.test(l.line))
      if (seen) return Promise.resolve(seen.line)
      return new Promise((resolveLine, reject) => {
        const timer = setTimeout(() => reject(new Error(`no line matching ${pattern} in:\n${out.output()}`)), timeout)
        waiters.push({ pattern, resolve: (l) => (clearTimeout(timer), resolveLine(l)) })
      })
    },
  }
  return out
}

// Runs the app on `display` in a workspace of its own.
export function startDesktop(display, binary = desktopBinary()) {
  const workspace = desktopWorkspace(binary)
  const started = process.hrtime.bigint()
  const child = spawn(workspace.bin, [], { cwd: workspace.dir, env: workspace.env(display), stdio: ['ignore', 'pipe', 'pipe'] })
  const out = outputLines(child)
  const app = {
    ...out,
    dir: workspace.dir,
    pid: child.pid,
    started,
    exited: new Promise((r) => child.on('exit', (code, signal) => r({ code, signal }))),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
      await app.exited
      workspace.remove()
    },
  }
  return app
}

// A PNG of the whole X screen.
export function screenshot(display, file) {
  execFileSync('import', ['-display', display, '-window', 'root', file])
  return file
}

// The number of distinct colours in an image.
export function colourCount(file) {
  return Number(execFileSync('identify', ['-format', '%k', file]).toString().trim())
}

// The colour of one pixel as [r, g, b], 0..255.
export function pixel(file, x, y) {
  const text = execFileSync('convert', [file, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:']).toString()
  return text.trim().split(',').map(Number)
}
