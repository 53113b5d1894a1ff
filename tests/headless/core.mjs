// Starts kavrin-headless in a private folder (working folder, HOME and XDG
// folders of its own) and calls its commands over the loopback transport.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { placeBinary } from '../e2e/private_binary.mjs'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')

export function headlessBinary() {
  return process.env.KAVRIN_HEADLESS ?? join(root, 'build', 'sanitize', 'kavrin-headless')
}

const callTimeoutMs = 90000

// What the sanitizers print when they find a fault.
const sanitizerReport = /ERROR: (Address|Leak|Thread)Sanitizer|runtime error:/

export class Core {
  constructor(child, url, dir) {
    this.child = child
    this.dir = dir
    const parsed = new URL(url)
    this.origin = parsed.origin
    this.token = parsed.searchParams.get('token')
    this.stdout = ''
    this.stderr = ''
    child.stdout.on('data', (d) => (this.stdout += d))
    child.stderr.on('data', (d) => (this.stderr += d))
  }

  // The reply as sent: { ok: <compact JSON text of the value> } or { err: text }.
  async raw(command, args = {}, { window = 'main', body } = {}) {
    const sent = body ?? JSON.stringify(args)
    let text
    let response
    try {
      response = await fetch(`${this.origin}/ipc/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': this.token, 'X-Kavrin-Window': window },
        body: sent,
        // A call that never answers fails the test with its name.
        signal: AbortSignal.timeout(callTimeoutMs),
      })
      text = await response.text()
    } catch (e) {
      throw new Error(`${command} ${sent.slice(0, 200)}: ${e.message}`)
    }
    assert.equal(response.status, 200, `${command}: HTTP ${response.status} ${text}`)
    if (text.startsWith('{"ok":')) return { ok: text.slice('{"ok":'.length, -1) }
    const reply = JSON.parse(text)
    assert.equal(typeof reply.err, 'string', `${command}: ${text}`)
    return { err: reply.err }
  }

  // The value of a call that must succeed.
  async ok(command, args = {}) {
    const reply = await this.raw(command, args)
    assert.ok('ok' in reply, `${command} failed: ${reply.err}`)
    return JSON.parse(reply.ok)
  }

  // The rejection text of a call that must fail.
  async err(command, args = {}) {
    const reply = await this.raw(command, args)
    assert.ok('err' in reply, `${command} succeeded with ${reply.ok}`)
    return reply.err
  }

  // Calls cancel_query until a statement registered under `execId` is
  // stopped; false when none appeared within a few seconds.
  async cancelOnceRegistered(execId) {
    for (let i = 0; i < 500; i++) {
      if (await this.ok('cancel_query', { execId })) return true
      await new Promise((r) => setTimeout(r, 10))
    }
    return false
  }

  // Every file the core wrote to its folders, as one text: for checking that
  // no secret reached a file or a log.
  writtenText() {
    return [this.stdout, this.stderr, ...listFiles(this.dir).map((f) => readFileSync(f, 'latin1'))].join('\n')
  }

  async stop() {
    if (this.child.exitCode === null) {
      const exited = new Promise((r) => this.child.once('exit', r))
      this.child.kill('SIGTERM')
      await exited
    }
    const report = this.stderr.match(sanitizerReport)
    rmSync(this.dir, { recursive: true, force: true })
    assert.equal(report, null, `kavrin-headless reported a fault:\n${this.stderr}`)
  }
}

function listFiles(dir) {
  const out = []
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name)
    if (entry.isDirectory()) out.push(...listFiles(path))
    else if (entry.isFile() && entry.name !== 'kavrin-headless') out.push(path)
  }
  return out
}

// The core keeps its settings beside its executable when that folder is
// writable, so each run gets its own copy of the binary in a fresh folder.
// `env` adds to or overrides the child's environment.
export async function startCore({ env: extraEnv = {} } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kavrin-headless-'))
  const bin = join(dir, 'kavrin-headless')
  assert.ok(existsSync(headlessBinary()), `no ${headlessBinary()}: build it first`)
  placeBinary(headlessBinary(), bin)
  // XLS workbooks are read by a helper program that lies beside the executable.
  const xlsReader = join(dirname(headlessBinary()), 'kavrin-xls-reader')
  if (existsSync(xlsReader)) placeBinary(xlsReader, join(dirname(bin), 'kavrin-xls-reader'))
  for (const sub of ['home', 'config', 'data', 'cache', 'work']) mkdirSync(join(dir, sub))
  const env = { ...process.env }
  // A proxy setting must not route loopback calls elsewhere.
  for (const key of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY']) delete env[key]
  Object.assign(env, {
    HOME: join(dir, 'home'),
    XDG_CONFIG_HOME: join(dir, 'config'),
    XDG_DATA_HOME: join(dir, 'data'),
    XDG_CACHE_HOME: join(dir, 'cache'),
    // The process is ended by a signal; its leaks are not this test's subject.
    ASAN_OPTIONS: 'detect_leaks=0',
  }, extraEnv)
  const child = spawn(bin, [], { cwd: join(dir, 'work'), env, stdio: ['ignore', 'pipe', 'pipe'] })
  const url = await new Promise((resolveUrl, reject) => {
    let out = ''
    let err = ''
    const timer = setTimeout(() => reject(new Error(`kavrin-headless did not start: ${err}`)), 60000)
    const onOut = (d) => {
      out += d
      const m = out.match(/KAVRIN_URL=(\S+)/)
      if (m) {
        clearTimeout(timer)
        child.stdout.off('data', onOut)
        resolveUrl(m[1])
      }
    }
    child.stdout.on('data', onOut)
    child.stderr.on('data', (d) => (err += d))
    child.once('exit', (code) => reject(new Error(`kavrin-headless exited with ${code}: ${err}`)))
  })
  return new Core(child, url, dir)
}
