// The desktop app in a session with no Secret Service: a MariaDB connection
// saved in the dialog with its password connects, says once that passwords
// are not kept, connects again after a disconnect in the same run, and its
// file holds no password.
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import { mariadb } from './dbclients.mjs'
import { desktopBinary, screenshot, startXvfb } from './desktop.mjs'
import { By, startDriver, until } from './webdriver.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const buildDir = resolve(here, '..', '..', 'build')
const e = process.env
const server = e.KAVRIN_TEST_MYSQL_HOST
  ? { host: e.KAVRIN_TEST_MYSQL_HOST, port: Number(e.KAVRIN_TEST_MYSQL_PORT), user: e.KAVRIN_TEST_MYSQL_USER, password: e.KAVRIN_TEST_MYSQL_PASSWORD }
  : null
const dbName = `nokeyring_${process.pid}_${Date.now().toString(36)}`

let x
let driver
let app

before(async () => {
  if (!server) return
  assert.ok(existsSync(desktopBinary()), `${desktopBinary()} is not built`)
  x = await startXvfb(1200, 900)
  driver = await startDriver(x.display, {}, { keyring: false })
  mariadb(server, null, `CREATE DATABASE ${dbName}; USE ${dbName}; CREATE TABLE t (id INT PRIMARY KEY);`)
})

after(async () => {
  if (server) mariadb(server, null, `DROP DATABASE IF EXISTS ${dbName}`)
  await app?.quit().catch(() => {})
  await driver?.stop()
  await x?.stop()
})

const css = (selector) => By.css(selector)

async function find(selector, timeout = 20000) {
  const element = await app.wait(until.elementLocated(css(selector)), timeout, `no ${selector}`)
  await app.wait(until.elementIsVisible(element), timeout, `${selector} is not shown`)
  return element
}

// The sidebar redraws its rows as the connection's state changes: a row found
// just before may be replaced by the time it is clicked.
async function click(selector) {
  for (let attempt = 0; ; attempt++) {
    try {
      return await (await find(selector)).click()
    } catch (error) {
      if (error?.name !== 'StaleElementReferenceError' || attempt > 20) throw error
    }
  }
}

function filesNamed(dir, name, out = []) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry)
    if (statSync(path).isDirectory()) filesNamed(path, name, out)
    else if (entry === name) out.push(path)
  }
  return out
}

const toastTexts = () => app.executeScript("return [...document.querySelectorAll('.toast')].map((t) => t.textContent.trim())")

test('without a Secret Service a typed password connects for the whole run', { skip: !server && 'the test command started no server' }, async () => {
  try {
    app = await driver.launch()
    await click('.sidebar-new')
    await click('.new-connection-dropdown button:has(.kind-mySQL)')
    const fields = { name: 'NoKeyring', host: server.host, port: server.port, user: server.user, password: server.password, database: dbName }
    const nameInput = await find('.connection-modal input[name="name"]')
    for (const [field, value] of Object.entries(fields)) {
      const input = await find(`.connection-modal input[name="${field}"]`)
      await input.clear()
      await input.sendKeys(String(value))
    }
    await click('.connection-modal .button-primary')
    await app.wait(until.stalenessOf(nameInput), 10000, 'the dialog stays open')
    const entry = '.sidebar-connection[data-connection="NoKeyring"]'
    await find(entry)

    // Told once, in the window, that the password lasts for this run only.
    const notice = await app.wait(
      async () => (await toastTexts()).find((t) => /kept only until Kavrin closes/.test(t)),
      10000,
      'no notice that passwords are not kept',
    )
    assert.match(notice, /Secret Service/)
    mkdirSync(buildDir, { recursive: true })
    screenshot(x.display, join(buildDir, 'no-secret-service-notice.png'))

    // The file holds the connection, not its password.
    const files = filesNamed(driver.dir, 'connections.json')
    assert.equal(files.length, 1, JSON.stringify(files))
    const saved = JSON.parse(readFileSync(files[0], 'utf8'))
    assert.equal(saved.length, 1)
    assert.equal(saved[0].password, null)
    assert.doesNotMatch(readFileSync(files[0], 'utf8'), new RegExp(server.password))

    for (let round = 0; round < 2; round++) {
      await click(entry)
      await find(`${entry} .connected-dot`)
      // Disconnect from the connection's menu, then connect again with the password kept in memory.
      await click(`${entry} .connection-menu-btn`)
      const disconnect = await app.wait(
        until.elementLocated(By.xpath('//button[contains(@class,"popup-menu-item")][normalize-space()="Disconnect"]')),
        10000,
        'no Disconnect in the menu',
      )
      await disconnect.click()
      const dots = () => app.executeScript(`return document.querySelectorAll('${entry} .connected-dot').length`)
      await app.wait(async () => (await dots()) === 0, 10000, 'still connected')
    }
    // The notice came once.
    assert.equal((await toastTexts()).filter((t) => /kept only until/.test(t)).length <= 1, true)
    const out = driver.output()
    assert.doesNotMatch(out, /using password: NO/)
    assert.doesNotMatch(out, /runtime error|AddressSanitizer/)
  } catch (error) {
    mkdirSync(buildDir, { recursive: true })
    if (x) screenshot(x.display, join(buildDir, 'no-secret-service-failed.png'))
    throw error
  }
})
