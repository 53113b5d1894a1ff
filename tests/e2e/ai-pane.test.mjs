// The AI tabs against an Ollama stand-in: generated SQL goes straight into
// an empty editor or waits for Replace, Insert at cursor, Append or Discard;
// Ctrl+Z undoes a replace; Cancel frees the pane at once and the late answer
// is dropped; a silent service ends at the answer bound with a text naming it;
// errors leave the prompt; the built-in mode asks for a model first.
import assert from 'node:assert/strict'
import { mkdirSync, mkdtempSync, renameSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { createServer as createTcpServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, test } from 'node:test'
import { sqlite } from './dbclients.mjs'
import { openWindow, routeDistOf, startBrowser, startCore, eventually } from './support.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const dbFile = join(mkdtempSync(join(tmpdir(), 'kavrin-ai-')), 'shop.db')
const config = { id: 'aisqlite', name: 'AI SQLite', dbType: 'sqlite', host: dbFile, port: 0, user: '', password: null, database: null }

let core
let browser
// What the stand-in answers next: SQL (in a code fence, as models write it),
// an HTTP status to fail with, and a delay.
const next = { sql: 'SELECT 1', status: 200, delayMs: 0 }
const questions = []

// A service that takes the connection and the request and never answers.
const silentSockets = []
const silent = createTcpServer((socket) => silentSockets.push(socket))
// How long the core waits for a first byte of an answer (its test setting).
const answerLimitMs = 12000

const ollama = createServer((req, res) => {
  let body = ''
  req.on('data', (d) => (body += d))
  req.on('end', () => {
    res.setHeader('Content-Type', 'application/json')
    if (req.url !== '/api/chat') {
      res.end(JSON.stringify({ models: [{ name: 'qwen2.5:7b' }] }))
      return
    }
    const messages = JSON.parse(body).messages
    questions.push(messages[messages.length - 1].content)
    const { sql, status, delayMs } = next
    setTimeout(() => {
      res.statusCode = status
      if (status !== 200) res.end(JSON.stringify({ error: 'model exploded' }))
      else res.end(JSON.stringify({ model: 'qwen2.5:7b', message: { role: 'assistant', content: '```sql\n' + sql + '\n```' }, done: true, prompt_eval_count: 1234, eval_count: 12 }))
    }, delayMs)
  })
})

async function setSettings(changes) {
  const current = (await core.invoke('get_app_settings')).body.ok
  assert.equal((await core.invoke('update_app_settings', { settings: { ...current, ...changes } })).status, 200)
}

before(async () => {
  sqlite(dbFile, 'CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT, active INTEGER); CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER);')
  await new Promise((r) => ollama.listen(0, '127.0.0.1', r))
  await new Promise((r) => silent.listen(0, '127.0.0.1', r))
  core = await startCore({ env: { KAVRIN_AI_ANSWER_LIMIT_MS: String(answerLimitMs) } })
  browser = await startBrowser()
  mkdirSync(join(core.dir, '.kavrinex', 'models'), { recursive: true })
  writeFileSync(join(core.dir, '.kavrinex', 'models', 'tiny.gguf'), '')
  assert.equal((await core.invoke('save_connection', { config })).status, 200)
  assert.equal((await core.invoke('connect', { config })).status, 200)
  await setSettings({ aiMode: 'integrated', ollamaUrl: `http://127.0.0.1:${ollama.address().port}`, ollamaModel: 'qwen2.5:7b' })
})

after(async () => {
  await browser?.close()
  await core?.stop()
  ollama.close()
  for (const s of silentSockets) s.destroy()
  silent.close()
})

async function mainWindow() {
  // Each test starts with no tabs: the window would restore the last test's.
  assert.equal((await core.invoke('save_session', { state: { tabs: [], activeTabId: null } })).status, 200)
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } })
  await routeDistOf(context)
  const page = await openWindow(context, core, 'main', '/')
  await page.waitForFunction((id) => window.__kavrinTest.connections.connections.some((c) => c.id === id), config.id)
  return { page, context }
}

async function openAiTab(page, kind = 'openAiSqlEditor') {
  const id = await page.evaluate(
    ([kind, id]) => {
      window.__kavrinTest.tabs[kind](id, null, null)
      return window.__kavrinTest.tabs.activeTabId
    },
    [kind, config.id],
  )
  await page.waitForSelector(`[data-tab-content="${id}"] textarea[name="prompt"]`)
  return id
}

const editorText = (page, tabId) => page.evaluate((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id).content, tabId)
// A restored session may hold other AI tabs, mounted while hidden: every
// selector is taken within the tab's own view.
const within = (tabId) => (selector) => `[data-tab-content="${tabId}"] ${selector}`
const messages = (page, tabId) =>
  page.evaluate(async (id) => (await window.__kavrinTest.stores()).query.queryResults.get(id)?.messages ?? [], tabId)

// Hidden tabs stay mounted: `scope` picks the tab's own prompt box.
async function ask(page, tabId, prompt) {
  const $ = within(tabId)
  await page.fill($('textarea[name="prompt"]'), prompt)
  await page.press($('textarea[name="prompt"]'), 'Control+Enter')
  await page.waitForSelector($('[data-action="send"]'))
}

const BLOCK = /^-- AI Generated at [^\n]+:\n/

test('generated SQL: straight into an empty editor, then each of Append, Replace (undone), Insert at cursor and Discard', async () => {
  const { page, context } = await mainWindow()
  const tabId = await openAiTab(page)
  const $ = within(tabId)
  const status = page.locator($('[data-role="status"]'))
  await eventually(() => status.innerText(), (v) => assert.match(v, /Full schema sent on each request\.\s*Ctrl \+ Enter to send/))
  // Model files exist, but an Ollama server chooses its own model.
  await eventually(() => page.locator($('select[name="model"]')).count(), (v) => assert.equal(v, 0))

  next.sql = 'SELECT COUNT(*) FROM customer'
  await ask(page, tabId, 'count customers')
  const first = await editorText(page, tabId)
  assert.match(first, BLOCK)
  assert.equal(first.replace(BLOCK, ''), 'SELECT COUNT(*) FROM customer')
  await eventually(() => page.locator($('[data-role="pending"]')).count(), (v) => assert.equal(v, 0))
  await eventually(() => page.inputValue($('textarea[name="prompt"]')), (v) => assert.equal(v, ''))
  assert.equal(questions.at(-1).includes('count customers'), true)
  await eventually(() => status.innerText(), (v) => assert.match(v, /1,234 in\s*12 out\s*\d+ tables\s*qwen2\.5:7b/))
  const logged = (await messages(page, tabId)).map((m) => m.replace(/^\[[\d:]+\] /, ''))
  assert.equal(logged.length, 3)
  assert.deepEqual(logged.slice(0, 2), ['Starting AI generation (integrated) with prompt: "count customers"...', 'Invoking AI model...'])
  assert.match(logged[2], /^SQL generated and applied\. \d+ tokens in \/ 12 out · [\d.]+s · \d+ tables \(qwen2\.5:7b\)\.$/)

  // With text in the editor the answer waits; the question carries the text.
  next.sql = 'SELECT * FROM customer WHERE active = 1'
  await ask(page, tabId, 'only active')
  await eventually(() => page.locator($('[data-role="pending"] pre')).innerText(), (v) => assert.equal(v, 'SELECT * FROM customer WHERE active = 1'))
  assert.equal(await editorText(page, tabId), first)
  assert.equal(questions.at(-1).includes(`In the context of count customers and the current SQL below:\n\n${first}\n\nUpdate it as follows: only active`), true)
  await page.screenshot({ path: join(here, '..', '..', 'build', 'ai-pending.png') })
  await page.click($('[data-action="append"]'))
  const appended = await editorText(page, tabId)
  assert.equal(appended.slice(0, first.length + 2), `${first}\n\n`)
  assert.match(appended.slice(first.length + 2), BLOCK)
  assert.equal(appended.slice(first.length + 2).replace(BLOCK, ''), 'SELECT * FROM customer WHERE active = 1')
  await eventually(() => page.locator($('[data-role="pending"]')).count(), (v) => assert.equal(v, 0))

  next.sql = 'SELECT name FROM customer'
  await ask(page, tabId, 'names only')
  await page.click($('[data-action="replace"]'))
  assert.equal((await editorText(page, tabId)).replace(BLOCK, ''), 'SELECT name FROM customer')
  await page.click($('[data-role="editor"] .view-lines'))
  await page.keyboard.press('Control+z')
  assert.equal(await editorText(page, tabId), appended)

  next.sql = 'LIMIT 5'
  await ask(page, tabId, 'at most five')
  await page.click($('[data-role="editor"] .view-lines'))
  await page.keyboard.press('Control+End')
  await page.click($('[data-action="insert"]'))
  assert.equal(await editorText(page, tabId), `${appended}LIMIT 5`)

  next.sql = 'DROP TABLE customer'
  await ask(page, tabId, 'something else')
  await page.click($('[data-action="discard"]'))
  await eventually(() => page.locator($('[data-role="pending"]')).count(), (v) => assert.equal(v, 0))
  assert.equal(await editorText(page, tabId), `${appended}LIMIT 5`)

  // The history, newest first; a line goes back into the prompt box.
  await page.click($('[data-action="history"]'))
  const history = page.locator($('[data-role="history"] .ai-history-item'))
  await eventually(() => history.allInnerTexts(), (v) => assert.deepEqual(v, ['something else', 'at most five', 'names only', 'only active', 'count customers']))
  await history.nth(3).click()
  await eventually(() => page.inputValue($('textarea[name="prompt"]')), (v) => assert.equal(v, 'only active'))
  assert.equal(sqlite(dbFile, "SELECT count(*) FROM sqlite_master WHERE name = 'customer';"), '1')

  // The splitter follows the pointer within this tab's area, from 20 to 80 percent.
  const area = await page.locator($('.ai-editor-area')).boundingBox()
  const splitter = await page.locator($('[data-role="splitter"]')).boundingBox()
  await page.mouse.move(splitter.x + 50, splitter.y + 2)
  await page.mouse.down()
  const share = async () => Math.round(parseFloat(await page.locator($('.ai-editor-pane')).evaluate((e) => e.style.height)))
  for (const [y, expected] of [[area.y + 2, 20], [area.y + area.height / 2, 50], [area.y + area.height + 40, 80]]) {
    await page.mouse.move(splitter.x + 50, y)
    assert.equal(await share(), expected)
  }
  await page.mouse.up()
  await page.mouse.move(splitter.x + 50, area.y + 2)
  assert.equal(await share(), 80)
  await context.close()
})

test('a failed answer keeps the prompt; a cancelled one is dropped when it arrives', async () => {
  const { page, context } = await mainWindow()
  const tabId = await openAiTab(page)
  const $ = within(tabId)
  next.status = 500
  await ask(page, tabId, 'will fail')
  await page.getByText(/^AI Generation: Ollama error: /).waitFor()
  await eventually(() => page.inputValue($('textarea[name="prompt"]')), (v) => assert.equal(v, 'will fail'))
  assert.equal(await editorText(page, tabId), '')
  assert.match((await messages(page, tabId)).at(-1), /Error: Ollama error: /)

  next.status = 200
  next.sql = 'SELECT 42'
  // Long enough that a pane waiting for the answer cannot pass for a free one.
  next.delayMs = 8000
  const asked = questions.length
  await page.fill($('textarea[name="prompt"]'), 'slow one')
  await page.press($('textarea[name="prompt"]'), 'Control+Enter')
  await page.waitForSelector($('[data-action="cancel"]'))
  await eventually(() => page.getAttribute($('textarea[name="prompt"]'), 'placeholder'), (v) => assert.equal(v, 'AI is thinking...'))
  await page.waitForFunction((id) => document.querySelector(`[data-tab-content="${id}"] [data-role="elapsed"]`)?.textContent.match(/Generating… \d+\.\ds/), tabId)
  // The pane's clock runs from the click; on a busy machine the request may not have reached the
  // stand-in yet, and a cancel before it is sent leaves no answer to drop.
  await eventually(() => questions.length, (n) => assert.equal(n, asked + 1))
  await page.click($('[data-action="cancel"]'))
  assert.match((await messages(page, tabId)).at(-1), /Cancellation requested\.\.\.$/)
  // The pane is free at once; the stand-in still answers, and that answer is dropped.
  await page.waitForSelector($('[data-action="send"]'), { timeout: 5000 })
  await page.waitForFunction(
    async (id) => ((await window.__kavrinTest.stores()).query.queryResults.get(id)?.messages ?? []).at(-1)?.endsWith('Generation cancelled'),
    tabId,
    { timeout: 30000 },
  )
  assert.equal(questions.length, asked + 1)
  await eventually(() => page.inputValue($('textarea[name="prompt"]')), (v) => assert.equal(v, 'slow one'))
  assert.equal(await editorText(page, tabId), '')
  await eventually(() => page.locator($('[data-role="pending"]')).count(), (v) => assert.equal(v, 0))
  next.delayMs = 0
  await context.close()
})

test('a silent Ollama: Cancel frees the pane at once, and unanswered the request ends naming the service and its address', async () => {
  const address = `http://127.0.0.1:${silent.address().port}`
  await setSettings({ ollamaUrl: address })
  const { page, context } = await mainWindow()
  try {
    const tabId = await openAiTab(page)
    const $ = within(tabId)
    await page.fill($('textarea[name="prompt"]'), 'never answered')
    await page.press($('textarea[name="prompt"]'), 'Control+Enter')
    await page.waitForSelector($('[data-action="cancel"]'))
    await page.click($('[data-action="cancel"]'))
    // Well before the core's own bound: the page stopped waiting by itself.
    await page.waitForSelector($('[data-action="send"]'), { timeout: 5000 })
    assert.equal(await page.locator($('[data-role="elapsed"]')).count(), 0)
    assert.equal(await page.isDisabled($('textarea[name="prompt"]')), false)

    // Left to run, the request gives up at the bound with the service's name and address.
    await page.fill($('textarea[name="prompt"]'), 'still never answered')
    await page.press($('textarea[name="prompt"]'), 'Control+Enter')
    await page.waitForSelector($('[data-action="cancel"]'))
    const text = `AI Generation: Ollama at ${address}: Kavrin stopped waiting: no answer came within ${answerLimitMs / 1000} seconds`
    await page.getByText(text).waitFor({ timeout: answerLimitMs + 20000 })
    await page.waitForSelector($('[data-action="send"]'))
    assert.equal(await page.inputValue($('textarea[name="prompt"]')), 'still never answered')
  } finally {
    await setSettings({ ollamaUrl: `http://127.0.0.1:${ollama.address().port}` })
    await context.close()
  }
})

test('built-in mode asks for a model file; the routine tab writes its own comment line', async () => {
  await setSettings({ aiMode: 'builtin' })
  const { page, context } = await mainWindow()
  const builtinTab = await openAiTab(page)
  const select = page.locator(`[data-tab-content="${builtinTab}"] select[name="model"]`)
  await select.waitFor()
  // The model files are listed by the core after the tab opens.
  await eventually(() => select.locator('option').allInnerTexts(), (v) => assert.deepEqual(v, ['Select Model...', 'tiny.gguf']))
  await eventually(() => select.getAttribute('class'), (v) => assert.match(v, /required-highlight/))
  const asked = questions.length
  await page.fill(within(builtinTab)('textarea[name="prompt"]'), 'anything')
  await page.press(within(builtinTab)('textarea[name="prompt"]'), 'Control+Enter')
  await page.getByText('Please select a model first').waitFor()
  assert.equal(questions.length, asked)

  // With no model installed the answer says so, where the folder is and how to open it.
  const models = join(core.dir, '.kavrinex', 'models')
  renameSync(join(models, 'tiny.gguf'), join(core.dir, 'tiny.gguf'))
  try {
    const emptyTab = await openAiTab(page)
    await page.waitForTimeout(300)
    await eventually(() => page.locator(within(emptyTab)('select[name="model"]')).count(), (v) => assert.equal(v, 0))
    await ask(page, emptyTab, 'anything')
    const said = (await messages(page, emptyTab)).join('\n')
    assert.match(said, /No model is installed for the built-in AI/)
    assert.ok(said.includes(`models folder, ${models},`), said)
    assert.match(said, /"Open Models Folder" under Settings > AI Assistant/)
    assert.doesNotMatch(said, /Invalid model file name/)
    await page.locator('.toast', { hasText: 'No model is installed' }).first().waitFor()
  } finally {
    renameSync(join(core.dir, 'tiny.gguf'), join(models, 'tiny.gguf'))
  }

  await setSettings({ aiMode: 'integrated' })
  const routineTab = await openAiTab(page, 'openAiRoutineEditor')
  next.sql = 'CREATE PROCEDURE p() BEGIN SELECT 1; END'
  await ask(page, routineTab, 'make p')
  const content = await page.evaluate((id) => window.__kavrinTest.tabs.tabs.find((t) => t.id === id), routineTab)
  assert.match(content.content, /^\/\* AI Generated at [^\n]+: \*\/\nCREATE PROCEDURE p\(\) BEGIN SELECT 1; END$/)
  assert.equal(content.isDirty, true)
  await context.close()
})

async function until(check, timeout = 10000) {
  const end = Date.now() + timeout
  while (!(await check())) {
    if (Date.now() > end) throw new Error('timed out')
    await new Promise((r) => setTimeout(r, 50))
  }
}
