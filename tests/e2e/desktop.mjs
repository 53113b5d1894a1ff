// Starts the desktop app on a private X server, with its own folders.
import { spawn, execFileSync } from 'node:child_process'
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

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
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr}`)), 15000)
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

// Runs the app with tracing on: one stderr line per page load and per call,
// and the pages' console on stdout.
export function startDesktop(display, binary = desktopBinary()) {
  const dir = mkdtempSync(join(tmpdir(), 'kavrin-desktop-'))
  const bin = join(dir, 'kavrin')
  copyFileSync(binary, bin)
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
    UBSAN_OPTIONS: 'print_stacktrace=1',
  }
  delete env.WAYLAND_DISPLAY
  delete env.DBUS_SESSION_BUS_ADDRESS
  const started = process.hrtime.bigint()
  const child = spawn(bin, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] })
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
  const app = {
    dir,
    pid: child.pid,
    started,
    lines,
    output: () => lines.map((l) => l.line).join('\n'),
    // The first output line matching `pattern`, now or later.
    waitFor(pattern, timeout = 30000) {
      const seen = lines.find((l) => pattern.test(l.line))
      if (seen) return Promise.resolve(seen.line)
      return new Promise((resolveLine, reject) => {
        const timer = setTimeout(() => reject(new Error(`no line matching ${pattern} in:\n${app.output()}`)), timeout)
        waiters.push({ pattern, resolve: (l) => (clearTimeout(timer), resolveLine(l)) })
      })
    },
    exited: new Promise((r) => child.on('exit', (code, signal) => r({ code, signal }))),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
      await app.exited
      rmSync(dir, { recursive: true, force: true })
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
