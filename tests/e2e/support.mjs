// Starts kavrin-headless in a private folder and Debian's Chromium against it.
import { spawn } from 'node:child_process'
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { chromium } from 'playwright-core'

const here = dirname(fileURLToPath(import.meta.url))
const root = resolve(here, '..', '..')

export function headlessBinary() {
  return process.env.KAVRIN_HEADLESS ?? join(root, 'build', 'sanitize', 'kavrin-headless')
}

// The core keeps its settings beside its executable when that folder is
// writable, so each run gets a copy of the binary in a fresh folder.
export async function startCore() {
  const dir = mkdtempSync(join(tmpdir(), 'kavrin-e2e-'))
  const bin = join(dir, 'kavrin-headless')
  copyFileSync(headlessBinary(), bin)
  const env = {
    ...process.env,
    HOME: dir,
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_DATA_HOME: join(dir, 'data'),
    ASAN_OPTIONS: 'detect_leaks=0',
  }
  const child = spawn(bin, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', (d) => (stderr += d))
  const url = await new Promise((resolveUrl, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`kavrin-headless did not start: ${stderr}`)), 20000)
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

export async function startBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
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
