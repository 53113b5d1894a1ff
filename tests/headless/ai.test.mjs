// The AI assistant through kavrin-headless: generate_ai_sql on a SQLite
// connection with a cached listing, answered by a stand-in Ollama server and
// by the built-in model with small GGUF files the tests write; its progress
// events, cancelling two waiting requests, and the models folder.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { dirname, join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { headlessBinary, startCore } from './core.mjs'

let core
let ollama
let events

// An Ollama stand-in: /api/chat answers one message, /api/tags two models;
// every request is recorded with its body.
function startOllama() {
  const received = []
  const server = createServer((req, res) => {
    let body = ''
    req.on('data', (d) => (body += d))
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, headers: req.headers, body })
      res.setHeader('Content-Type', 'application/json')
      if (req.url === '/api/chat') {
        res.end(JSON.stringify({ model: 'm', message: { role: 'assistant', content: '```sql\nSELECT COUNT(*) FROM orders;\n```' }, done: true, prompt_eval_count: 42, eval_count: 9 }))
      } else if (req.url === '/api/tags') {
        res.end(JSON.stringify({ models: [{ name: 'qwen2.5:7b' }, { name: 'sqlcoder' }] }))
      } else {
        res.statusCode = 404
        res.end('{"error":"not found"}')
      }
    })
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, received, url: `http://127.0.0.1:${server.address().port}` }))
  })
}

// The events of the main window, in order, as "name text".
async function openEvents() {
  const response = await fetch(`${core.origin}/events?window=main`, { headers: { 'X-Kavrin-Token': core.token } })
  const reader = response.body.getReader()
  const decoder = new TextDecoder()
  const list = []
  const waiters = []
  let buffer = ''
  ;(async () => {
    for (;;) {
      const { value, done } = await reader.read().catch(() => ({ done: true }))
      if (done) return
      buffer += decoder.decode(value, { stream: true })
      let end
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const frame = buffer.slice(0, end)
        buffer = buffer.slice(end + 2)
        if (!frame.startsWith('data: ')) continue
        const { event, payload } = JSON.parse(frame.slice('data: '.length))
        list.push(`${event} ${payload}`)
        for (const w of [...waiters]) w()
      }
    }
  })()
  return {
    reader,
    take() {
      return list.splice(0)
    },
    // Waits until an event equal to `text` has arrived.
    async until(text) {
      while (!list.includes(text)) {
        await new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`no event "${text}" in ${JSON.stringify(list)}`)), 60000)
          waiters.push(() => {
            clearTimeout(timer)
            waiters.splice(waiters.indexOf(resolve), 1)
            resolve()
          })
        })
      }
    },
  }
}

const modelsFolder = () => join(core.dir, 'home', '.kavrinex', 'models')

function makeModel(name, ...options) {
  const tool = join(dirname(headlessBinary()), 'make_tiny_model')
  execFileSync(tool, [modelsFolder(), name, ...options])
}

async function useSettings(change) {
  const settings = await core.ok('get_app_settings')
  assert.equal(await core.ok('update_app_settings', { settings: { ...settings, ...change } }), null)
}

const orders = 'CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, total REAL)'

before(async () => {
  core = await startCore()
  ollama = await startOllama()
  events = await openEvents()
  const config = { id: 'shop', name: 'Shop', dbType: 'sqlite', host: join(core.dir, 'work', 'shop.sqlite'), port: 0, user: '' }
  writeFileSync(config.host, '') // an empty file is an empty database
  assert.equal(await core.ok('save_connection', { config }), null)
  await core.ok('connect', { config })
  await core.ok('execute_query', { id: 'shop', query: orders })
  assert.equal(await core.ok('refresh_schema_cache', { id: 'shop' }), null)
  // The listing is cached: the connection need not stay open.
  assert.equal(await core.ok('disconnect', { id: 'shop' }), null)
})

after(async () => {
  await events?.reader.cancel().catch(() => {})
  ollama?.server.close()
  await core?.stop()
})

describe('generate_ai_sql', () => {
  test('an Ollama server answers from the cached listing', async () => {
    await useSettings({ aiMode: null, ollamaUrl: `${ollama.url}//`, ollamaModel: 'sqlcoder', aiExcludePatterns: 'tmp_*' })
    const reply = await core.ok('generate_ai_sql', { connectionId: 'shop', humanInput: 'How many orders?' })
    assert.equal(typeof reply.timeMs, 'number')
    assert.deepEqual({ ...reply, timeMs: 0 }, { sql: 'SELECT COUNT(*) FROM orders;', tokensIn: 42, tokensOut: 9, timeMs: 0, model: 'sqlcoder', tableCount: 1 })
    const sent = ollama.received.at(-1)
    assert.equal(sent.method, 'POST')
    assert.equal(sent.url, '/api/chat')
    assert.equal(sent.headers['content-type'], 'application/json')
    const body = JSON.parse(sent.body)
    assert.equal(body.model, 'sqlcoder')
    assert.equal(body.stream, false)
    assert.deepEqual(body.messages.map((m) => m.role), ['system', 'user'])
    assert.match(body.messages[0].content, /^You are a SQLite SQL expert\./)
    assert.equal(
      body.messages[1].content,
      'Database schema:\norders: (id:INTEGER [PK], customer_id:INTEGER [FK], total:REAL)\n\nQuestion: How many orders?',
    )
    // No back end but the built-in one sends events.
    assert.deepEqual(events.take(), [])
  })

  test('errors read as the user should see them', async () => {
    assert.equal(await core.err('generate_ai_sql', { connectionId: 'nope', humanInput: 'q' }), 'Connection nope not found')
    await useSettings({ ollamaUrl: 'file:///etc/passwd' })
    assert.match(await core.err('generate_ai_sql', { connectionId: 'shop', humanInput: 'q' }), /^Ollama at file:\/\/\/etc\/passwd: error sending request: unsupported URL scheme/)
    await useSettings({ aiMode: 'Cloud' })
    assert.equal(await core.err('generate_ai_sql', { connectionId: 'shop', humanInput: 'q' }), "AI mode 'Cloud' not supported")
  })

  test('test_ollama_connection lists the models', async () => {
    assert.deepEqual(await core.ok('test_ollama_connection', { url: `${ollama.url}/` }), ['qwen2.5:7b', 'sqlcoder'])
    assert.equal(ollama.received.at(-1).url, '/api/tags')
    assert.match(await core.err('test_ollama_connection', { url: '' }), /^Failed to connect to Ollama: /)
  })

  test('the built-in model loads once and reports its stages in order', async () => {
    mkdirSync(modelsFolder(), { recursive: true })
    makeModel('random.gguf', '--random', '7')
    await useSettings({ aiMode: 'builtin' })
    events.take()
    const first = await core.ok('generate_ai_sql', { connectionId: 'shop', humanInput: 'How many orders?', modelName: 'random.gguf' })
    await events.until('ai-progress Generation complete.')
    const seen = events.take()
    const progress = seen.filter((e) => e.startsWith('ai-progress ')).map((e) => e.slice('ai-progress '.length))
    const tokens = seen.filter((e) => e.startsWith('ai-token '))
    assert.equal(first.model, 'random.gguf')
    assert.equal(first.tableCount, 1)
    assert.equal(first.tokensOut, tokens.length)
    assert.ok(first.tokensOut > 0, 'the random model stopped at once')
    const generated = Array.from({ length: Math.floor(first.tokensOut / 10) }, (_, i) => `Generated ${(i + 1) * 10} tokens...`)
    assert.deepEqual(progress, [
      'Loading local model random.gguf (this may take a moment)...',
      'Model loaded.',
      'Tokenizing prompt...',
      `Prompt tokens: ${first.tokensIn}`,
      'Prefilling prompt (batch forward)...',
      'Prefill done. Starting generation...',
      ...generated,
      'Generation complete.',
    ])

    // The same file again: no load, the same greedy answer.
    const second = await core.ok('generate_ai_sql', { connectionId: 'shop', humanInput: 'How many orders?', modelName: 'random.gguf' })
    await events.until('ai-progress Generation complete.')
    assert.deepEqual({ ...second, timeMs: 0 }, { ...first, timeMs: 0 })
    assert.equal(events.take().filter((e) => e.startsWith('ai-progress '))[0], 'ai-progress Tokenizing prompt...')
  })

  test('one cancel stops the running request and the one waiting for the model', async () => {
    makeModel('endless.gguf', '--answer', '120', '--embedding', '256', '--layers', '4')
    events.take()
    const args = { connectionId: 'shop', humanInput: 'q', modelName: 'endless.gguf' }
    // Both requests clear the flag when they start, before the model lock;
    // the one that gets the model second waits for the first.
    const running = core.raw('generate_ai_sql', args)
    const waiting = core.raw('generate_ai_sql', args)
    await events.until('ai-progress Generated 10 tokens...')
    assert.equal(await core.ok('cancel_ai_generation'), null)
    assert.deepEqual(await running, { err: 'Generation cancelled by user' })
    assert.deepEqual(await waiting, { err: 'Generation cancelled by user' })
    const seen = events.take()
    assert.ok(!seen.includes('ai-progress Generation complete.'), JSON.stringify(seen))
    assert.ok(!seen.includes('ai-progress Generated 512 tokens...'))
    // The second request found the model loaded.
    assert.equal(seen.filter((e) => e.startsWith('ai-progress Loading local model')).length, 1)

    // A cancel with nothing running is forgotten by the next request.
    assert.equal(await core.ok('cancel_ai_generation'), null)
    const reply = await core.ok('generate_ai_sql', { ...args, modelName: 'random.gguf' })
    assert.equal(reply.model, 'random.gguf')
  })
})

test('list_local_models keeps regular .gguf files only', async () => {
  const folder = modelsFolder()
  writeFileSync(join(folder, 'b.GGUF'), 'x')
  writeFileSync(join(folder, 'c.gguf.part'), 'x')
  mkdirSync(join(folder, 'd.gguf'))
  symlinkSync(join(folder, 'random.gguf'), join(folder, 'e.gguf'))
  const names = await core.ok('list_local_models')
  assert.deepEqual([...names].sort(), ['endless.gguf', 'random.gguf'])
})
