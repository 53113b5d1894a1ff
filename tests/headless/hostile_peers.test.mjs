// Local peers that hold the token and try to make the core hold memory or
// connections without bound: an event stream whose reader stops reading, and
// bodies sent a byte at a time. The core's memory is read from /proc; the
// page's own calls must still be answered.
import assert from 'node:assert/strict'
import { readFileSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { after, before, describe, test } from 'node:test'

import { startCore } from './core.mjs'

const MiB = 1024 * 1024

function statusField(pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))
  return Number(m[1]) * 1024
}

// An event stream read through a raw socket, so the test decides when it is read.
function rawEvents(core, window = 'main') {
  const { hostname, port } = new URL(core.origin)
  const socket = connect({ host: hostname, port: Number(port) })
  socket.write(
    `GET /events?window=${window} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nX-Kavrin-Token: ${core.token}\r\n\r\n`,
  )
  const stream = { socket, text: '', ended: false }
  socket.setEncoding('latin1')
  socket.on('data', (d) => (stream.text += d))
  socket.on('close', () => (stream.ended = true))
  socket.on('error', () => {})
  return stream
}

async function waitFor(what, check, ms = 30000) {
  const end = Date.now() + ms
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 20))
  }
}

function emit(core, event, payload) {
  return core.ok('plugin:event|emit', { event, payload })
}

describe('a stalled event stream', () => {
  let core
  before(async () => {
    // A small quarantine, so freed memory is not counted as held.
    core = await startCore({
      env: { KAVRIN_EVENT_QUEUE_BYTES: String(4 * MiB), ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=8' },
    })
  })
  after(async () => core?.stop())

  test('keeps only the newest of the progress events its reader has not taken', async () => {
    const stream = rawEvents(core)
    await waitFor('the stream to open', () => stream.text.includes(': connected'))
    stream.socket.pause()
    // Each as large as an import's progress with its whole log.
    const log = Array.from({ length: 1000 }, (_, i) => `Row ${i} Error: refused`)
    const sent = 300
    // Quickly, well inside the time a blocked write is given.
    const progress = (i) =>
      emit(core, 'import-progress', { current: i, total: sent, message: i === sent ? 'Finished' : 'Importing...', log })
    for (let i = 1; i < sent; i += 50) {
      await Promise.all(Array.from({ length: Math.min(50, sent - i) }, (_, k) => progress(i + k)))
    }
    await progress(sent)
    stream.socket.resume()
    await waitFor('the last progress', () => stream.text.includes('"message":"Finished"'))
    const received = stream.text.split('"event":"import-progress"').length - 1
    // What the socket's buffers took before the reader stopped, and the last.
    assert.ok(received < sent / 2, `${received} of ${sent} superseded progress events were kept for the reader`)
    stream.socket.destroy()
  })

  test('is dropped once it falls too far behind, and the core stays small', async () => {
    const stream = rawEvents(core)
    await waitFor('the stream to open', () => stream.text.includes(': connected'))
    stream.socket.pause()
    writeFileSync(`/proc/${core.child.pid}/clear_refs`, '5')
    const before = statusField(core.child.pid, 'VmRSS')
    const big = 'x'.repeat(256 * 1024)
    // 128 MiB of events that supersede nothing.
    for (let i = 0; i < 512; i += 32) {
      await Promise.all(Array.from({ length: 32 }, (_, k) => emit(core, 'ai-stream', { i: i + k, big })))
    }
    const grown = statusField(core.child.pid, 'VmHWM') - before
    assert.ok(grown < 64 * MiB, `the core grew by ${Math.round(grown / MiB)} MiB for a reader that reads nothing`)
    stream.socket.resume()
    await waitFor('the stream to end', () => stream.ended)
    // A stream opened again gets the next events.
    const again = rawEvents(core)
    await waitFor('the new stream to open', () => again.text.includes(': connected'))
    await emit(core, 'ai-stream', { i: 'next' })
    await waitFor('the next event', () => again.text.includes('"i":"next"'))
    again.socket.destroy()
  })
})

describe('bodies sent a byte at a time', () => {
  let core
  before(async () => {
    core = await startCore({ env: { KAVRIN_BODY_TIME_MS: '1500' } })
  })
  after(async () => core?.stop())

  test('hold no slot from the page, and are cut off at their deadline', async () => {
    const { hostname, port } = new URL(core.origin)
    const tricklers = []
    // More than the core serves at once, each with the token and a small body.
    for (let i = 0; i < 140; i++) {
      const socket = connect({ host: hostname, port: Number(port) })
      const peer = { socket, closed: false }
      socket.on('close', () => (peer.closed = true))
      socket.on('error', () => {})
      socket.write(
        `POST /ipc/cancel_import HTTP/1.1\r\nHost: ${hostname}:${port}\r\nX-Kavrin-Token: ${core.token}\r\n` +
          'Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{',
      )
      peer.timer = setInterval(() => socket.write(' '), 500)
      tricklers.push(peer)
    }
    try {
      await new Promise((r) => setTimeout(r, 500))
      // The page's calls are answered meanwhile.
      for (let i = 0; i < 5; i++) assert.equal(await core.ok('cancel_import'), null)
      await waitFor('every trickled body to be cut off', () => tricklers.every((p) => p.closed), 30000)
      assert.equal(await core.ok('cancel_import'), null)
    } finally {
      for (const peer of tricklers) {
        clearInterval(peer.timer)
        peer.socket.destroy()
      }
    }
  })
})
