// Connections in Chromium against kavrin-headless, on a SQLite file and the
// test command's MariaDB and PostgreSQL servers: the dialog opened from a
// Quick Connect card, Test (success, then a failure shown under the form),
// save, edit, connect and the status bar, a statement run through the saved
// connection and read back with the database's own client, and delete with
// the connection's tabs detached. A refused port tells the driver's reason
// after the (shortened) connect wait. A SQL Server connection's "Trust
// server certificate" switch, against the project's TDS test server with a
// self-signed certificate.
import { after, afterEach, before, beforeEach, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { mariadb, psql, sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, startBrowser, startCore, testServer, eventually } from './support.mjs'

const suffix = `${process.pid}_${Date.now().toString(36)}`
const mysqlServer = testServer('KAVRIN_TEST_MYSQL')
const pgServer = testServer('KAVRIN_TEST_PG')

let core
let browser

before(async () => {
  browser = await startBrowser()
})

after(async () => {
  await browser?.close()
})

// A core of its own for each case: the tab a case leaves is saved in the
// session, and a page on the same core would open on it, not on the start page.
// The connect wait a refused port spins for, shortened for the tests.
const connectLimitMs = 4000

beforeEach(async () => {
  core = await startCore({ env: { KAVRIN_CONNECT_LIMIT_MS: String(connectLimitMs) } })
})

afterEach(async () => {
  await core?.stop()
  core = null
})

// The saved connections as the core wrote them, wherever its data folder is.
function savedConnections() {
  const find = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name)
      if (entry.isFile() && entry.name === 'connections.json') return path
      if (entry.isDirectory()) {
        const found = find(path)
        if (found) return found
      }
    }
    return null
  }
  const file = find(core.dir)
  return file ? JSON.parse(readFileSync(file, 'utf8')) : []
}

const here = dirname(fileURLToPath(import.meta.url))
const tdsPassword = 'Fake-pw-1'

// The project's TDS test server over TLS, presenting a self-signed
// certificate that openssl makes for this run.
async function startTdsServer() {
  const dir = mkdtempSync(join(tmpdir(), 'kavrin-tds-e2e-'))
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1', '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem')], { stdio: 'ignore' })
  writeFileSync(join(dir, 'script.json'), JSON.stringify({ user: 'sa', password: tdsPassword, databases: ['master'], default_database: 'master', rules: [] }))
  const child = spawn('python3', [join(here, '..', 'fakes', 'tds_server.py'), '--cert', join(dir, 'cert.pem'), '--key', join(dir, 'key.pem'),
    '--script', join(dir, 'script.json'), '--log', join(dir, 'log.jsonl')], { stdio: ['ignore', 'pipe', 'ignore'] })
  const port = await new Promise((resolvePort, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error('the TDS test server did not start')), 60000)
    child.stdout.on('data', (d) => {
      out += d
      const m = out.match(/PORT (\d+)/)
      if (m) {
        clearTimeout(timer)
        resolvePort(Number(m[1]))
      }
    })
    child.on('exit', (code) => reject(new Error(`the TDS test server exited with ${code}`)))
  })
  return {
    port,
    stop() {
      child.kill()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

// A port on which nothing listens: one the kernel hands out, closed again.
async function refusedPort() {
  const { createServer } = await import('node:net')
  const server = createServer()
  await new Promise((r) => server.listen(0, '127.0.0.1', r))
  const { port } = server.address()
  await new Promise((r) => server.close(r))
  return port
}

const kinds = [
  {
    name: 'SQLite',
    card: 'sqlite',
    refused: /unable to open database file/,
    skip: false,
    setup() {
      const file = join(core.dir, `people_${suffix}.db`)
      sqlite(file, 'CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT);')
      return { host: file, port: null, user: '', password: '', database: '' }
    },
    broken: (form) => ({ ...form, host: join(core.dir, 'no-such-folder', 'x.db') }),
    readBack: (form) => sqlite(form.host, 'SELECT name FROM people;'),
    teardown() {},
  },
  {
    name: 'MariaDB',
    card: 'mySQL',
    // A refused connection is tried again until the connect time is up, then the driver's reason is told.
    refused: /^pool timed out while waiting for an open connection: Can't connect to server on '127\.0\.0\.1' \(11[15]\)/,
    skip: !mysqlServer && 'no MariaDB server (run under scripts/services.sh)',
    setup() {
      const db = `conn_${suffix}`
      mariadb(mysqlServer, null, `CREATE DATABASE ${db}; CREATE TABLE ${db}.people (id INT PRIMARY KEY, name VARCHAR(50));`)
      return { host: mysqlServer.host, port: mysqlServer.port, user: mysqlServer.user, password: mysqlServer.password ?? '', database: db }
    },
    broken: (form, port) => ({ ...form, port }),
    readBack: (form) => mariadb(mysqlServer, form.database, 'SELECT name FROM people;'),
    teardown: (form) => mariadb(mysqlServer, null, `DROP DATABASE IF EXISTS ${form.database};`),
  },
  {
    name: 'PostgreSQL',
    card: 'postgreSQL',
    refused: /^pool timed out while waiting for an open connection: connection to server at "127\.0\.0\.1", port \d+ failed: Connection refused/,
    skip: !pgServer && 'no PostgreSQL server (run under scripts/services.sh)',
    setup() {
      const db = `conn_${suffix}`
      psql(pgServer, null, `CREATE DATABASE ${db};`)
      psql(pgServer, db, 'CREATE TABLE people (id INT PRIMARY KEY, name TEXT);')
      return { host: pgServer.host, port: pgServer.port, user: pgServer.user, password: pgServer.password ?? '', database: db }
    },
    broken: (form, port) => ({ ...form, port }),
    readBack: (form) => psql(pgServer, form.database, 'SELECT name FROM people;'),
    teardown: (form) => psql(pgServer, null, `DROP DATABASE IF EXISTS ${form.database} WITH (FORCE);`),
  },
]

async function fill(page, form) {
  for (const key of ['host', 'user', 'password', 'database']) await page.fill(`.connection-modal input[name="${key}"]`, String(form[key] ?? ''))
  if (form.port !== null) await page.fill('.connection-modal input[name="port"]', String(form.port))
}

// Runs Test and waits for its answer (a different text from any shown before).
async function testResult(page) {
  const before = await page.evaluate(() => document.querySelector('[data-role="test-result"]')?.textContent ?? null)
  await page.click('.connection-modal button:has-text("Test Connection")')
  await page.waitForFunction((prev) => {
    const result = document.querySelector('[data-role="test-result"]')
    return result && result.textContent.trim() !== prev?.trim()
  }, before, { timeout: 30000 })
  const result = page.locator('[data-role="test-result"]')
  return { text: (await result.innerText()).trim(), error: (await result.getAttribute('class')).includes('message-error') }
}

describe('connections', () => {
  for (const kind of kinds) {
    test(`${kind.name}: create, test, save, edit, connect, run, delete`, { skip: kind.skip }, async () => {
      const form = kind.setup()
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
      await routeDistOf(context)
      try {
        const page = await openWindow(context, core, 'main', '/')
        await page.click(`.welcome-card[data-kind="${kind.card}"]`)
        await page.locator('.connection-modal').waitFor()
        const name = `${kind.name} people ${suffix}`
        await page.fill('.connection-modal input[name="name"]', name)

        // A failure shows the core's text under the form, then success.
        await fill(page, kind.broken(form, await refusedPort()))
        const failed = await testResult(page)
        assert.equal(failed.error, true)
        assert.notEqual(failed.text, 'Connection successful!')
        assert.match(failed.text, kind.refused)
        await fill(page, form)
        assert.deepEqual(await testResult(page), { text: 'Connection successful!', error: false })

        await page.click('.connection-modal button:has-text("Save Connection")')
        await page.locator('.connection-modal').waitFor({ state: 'detached' })
        const saved = savedConnections().find((c) => c.name === name)
        assert.ok(saved, 'the connection is in connections.json')
        assert.match(saved.id, /^[a-z0-9]+$/)
        assert.equal(saved.dbType, kind.card)
        assert.equal(saved.host, form.host)
        // The password lives in the credential store, never in the file.
        assert.equal(saved.password ?? null, null)

        // Edit keeps the id and writes the new name in place.
        const renamed = `${name} (edited)`
        await page.evaluate((id) => {
          const c = window.__kavrinTest.connections
          c.openEditConnectionModal(c.connections.find((x) => x.id === id))
        }, saved.id)
        await page.locator('.connection-modal h3:has-text("Edit")').waitFor()
        await eventually(() => page.inputValue('.connection-modal input[name="host"]'), (v) => assert.equal(v, form.host))
        await page.fill('.connection-modal input[name="name"]', renamed)
        await page.click('.connection-modal button:has-text("Update Connection")')
        await page.locator('.connection-modal').waitFor({ state: 'detached' })
        assert.deepEqual(
          savedConnections().filter((c) => c.id === saved.id).map((c) => c.name),
          [renamed],
        )

        // Connect from the start page's recent list; the status bar follows.
        await page.click(`.welcome-recent-row:has-text("${renamed}")`)
        await page.waitForSelector('[data-area="statusbar"] [data-connected="true"]')
        await page.evaluate(() => window.__kavrinTest.tabs.openQueryTab())
        assert.equal((await page.innerText('[data-area="statusbar"] .status-connection')).trim(), renamed)
        if (form.database) assert.equal((await page.innerText('[data-area="statusbar"] .status-context')).trim(), form.database)

        // The saved connection, password from the store, writes to the database.
        const run = await page.evaluate(
          (id) =>
            window.__kavrinTest.invoke('execute_query', { id, query: "INSERT INTO people (id, name) VALUES (7, 'Ann')" }).then(
              () => 'ok',
              (e) => String(e),
            ),
          saved.id,
        )
        assert.equal(run, 'ok')
        assert.equal(kind.readBack(form), 'Ann')

        // Delete: the file forgets it; its tabs stay, detached.
        const tabId = await page.evaluate(() => window.__kavrinTest.tabs.activeTabId)
        await page.evaluate((id) => window.__kavrinTest.connections.deleteConnection(id), saved.id)
        await page.getByText('Connection deleted and tabs detached.').waitFor()
        assert.equal(savedConnections().some((c) => c.id === saved.id), false)
        assert.deepEqual(
          await page.evaluate((t) => {
            const tab = window.__kavrinTest.tabs.tabs.find((x) => x.id === t)
            return tab && { connectionId: tab.connectionId, isDetached: tab.isDetached }
          }, tabId),
          { connectionId: saved.id, isDetached: true },
        )
        await page.locator(`[data-tab-content="${tabId}"] .disconnected-overlay`).waitFor()
      } finally {
        await context.close()
        kind.teardown(form)
      }
    })
  }

  test('SQL Server: "Trust server certificate" is off by default, names itself when a certificate is refused, and is kept in sslMode', async () => {
    const tds = await startTdsServer()
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
    await routeDistOf(context)
    try {
      const page = await openWindow(context, core, 'main', '/')
      // Another kind has no such switch.
      await page.click('.welcome-card[data-kind="mySQL"]')
      await page.locator('.connection-modal').waitFor()
      assert.equal(await page.locator('.connection-modal input[name="trustServerCertificate"]').count(), 0)
      await page.click('.connection-modal button:has-text("Cancel")')
      await page.locator('.connection-modal').waitFor({ state: 'detached' })

      await page.click('.welcome-card[data-kind="sqlServer"]')
      await page.locator('.connection-modal').waitFor()
      const trust = page.locator('.connection-modal input[name="trustServerCertificate"]')
      assert.equal(await trust.isChecked(), false)
      const name = `SQL Server ${suffix}`
      await page.fill('.connection-modal input[name="name"]', name)
      await fill(page, { host: '127.0.0.1', port: tds.port, user: 'sa', password: tdsPassword, database: '' })

      const refused = await testResult(page)
      assert.equal(refused.error, true)
      assert.match(refused.text, /^The server's certificate was not trusted \(self-signed certificate\)\. Turn on "Trust server certificate"/)

      await trust.check()
      assert.deepEqual(await testResult(page), { text: 'Connection successful!', error: false })
      await page.click('.connection-modal button:has-text("Save Connection")')
      await page.locator('.connection-modal').waitFor({ state: 'detached' })
      const saved = savedConnections().find((c) => c.name === name)
      assert.equal(saved?.sslMode, 'trust')

      // Editing shows the choice; turned off, the record no longer trusts.
      await page.evaluate((id) => {
        const c = window.__kavrinTest.connections
        c.openEditConnectionModal(c.connections.find((x) => x.id === id))
      }, saved.id)
      await page.locator('.connection-modal h3:has-text("Edit")').waitFor()
      assert.equal(await trust.isChecked(), true)
      await trust.uncheck()
      await page.click('.connection-modal button:has-text("Update Connection")')
      await page.locator('.connection-modal').waitFor({ state: 'detached' })
      assert.equal(savedConnections().find((c) => c.id === saved.id).sslMode ?? null, null)
    } finally {
      await context.close()
      tds.stop()
    }
  })
})
