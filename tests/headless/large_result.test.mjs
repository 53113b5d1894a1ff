// A result too large to be worth holding twice goes out in pieces as it is
// written: the body is chunked and not compressed, and the text the page
// reads is the exact JSON of every row.
import assert from 'node:assert/strict'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { startCore } from './core.mjs'

let core

before(async () => {
  core = await startCore()
})

after(async () => {
  await core?.stop()
})

test('a large SELECT is streamed and reads back exactly', async () => {
  const path = join(core.dir, 'work', 'large.db')
  writeFileSync(path, '')
  await core.ok('connect', { config: { id: 'big', name: 'big', dbType: 'sqlite', host: path, port: 0, user: '' } })
  const rows = 60000
  const query =
    `WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<${rows}) ` +
    `SELECT x AS id, 'name "' || x || '"' AS name, x / 8.0 AS ratio, NULL AS none, char(233, 10) AS t FROM c`
  const response = await fetch(`${core.origin}/ipc/execute_query`, {
    method: 'POST',
    // As a browser asks; on loopback the reply is sent as is all the same.
    headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': core.token, 'Accept-Encoding': 'gzip, deflate, br' },
    body: JSON.stringify({ id: 'big', query }),
  })
  assert.equal(response.status, 200)
  assert.equal(response.headers.get('content-encoding'), null)
  assert.equal(response.headers.get('transfer-encoding'), 'chunked')
  assert.equal(response.headers.get('content-type'), 'application/json')
  const text = await response.text()
  assert.ok(text.startsWith('{"ok":{"columns":["id","name","ratio","none","t"],'), text.slice(0, 100))
  const expected = []
  for (let x = 1; x <= rows; x++) {
    const ratio = x % 8 === 0 ? `${x / 8}.0` : `${x / 8}`
    expected.push(`{"id":${x},"name":${JSON.stringify(`name "${x}"`)},"ratio":${ratio},"none":null,"t":"é\\n"}`)
  }
  const at = text.indexOf('"rows":[') + '"rows":['.length
  assert.equal(text.slice(at, text.indexOf('],"affectedRows":')), expected.join(','))
  assert.ok(text.endsWith(',"primaryKeys":[],"tableName":null}}'), text.slice(-80))
  // Small replies keep their plain body.
  const small = await fetch(`${core.origin}/ipc/disconnect`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': core.token },
    body: JSON.stringify({ id: 'big' }),
  })
  assert.equal(small.headers.get('content-length'), String('{"ok":null}'.length))
  assert.equal(await small.text(), '{"ok":null}')
})

// The cells of a reply in row frames, the form only the app's page asks for:
// per row, each column's JSON text (undefined: no member; a string sent as its
// own text or its symbols two to a byte, quoted here, an integer sent as a
// varint in digits), and how it ended.
function readRowFrames(bytes) {
  assert.deepEqual([...bytes.subarray(0, 4)], [0x00, 0x4b, 0x52, 0x04])
  const text = (b) => new TextDecoder().decode(b)
  const out = { rows: [], head: null, tail: null, error: null }
  let p = 4
  while (p < bytes.length) {
    const kind = String.fromCharCode(bytes[p])
    const size = bytes[p + 1] | (bytes[p + 2] << 8) | (bytes[p + 3] << 16) | (bytes[p + 4] * 2 ** 24)
    const payload = bytes.subarray(p + 5, p + 5 + size)
    assert.equal(payload.length, size, 'a frame cut short')
    p += 5 + size
    if (kind === 'h') out.head = JSON.parse(text(payload))
    else if (kind === 't') out.tail = JSON.parse(text(payload))
    else if (kind === 'e') out.error = text(payload)
    else {
      assert.equal(kind, 'r')
      let q = 0
      const varint = () => {
        let n = 0
        for (let scale = 1; ; scale *= 128) {
          const b = payload[q++]
          n += (b & 0x7f) * scale
          if (b < 0x80) return n
        }
      }
      const u32 = (at) => payload[at] | (payload[at + 1] << 8) | (payload[at + 2] << 16) | (payload[at + 3] * 2 ** 24)
      const count = u32(0)
      const lengthsAt = 8 + 8 * count
      const cellsAt = lengthsAt + u32(4)
      const width = out.head.columns.length
      q = lengthsAt
      const rowLengths = []
      const lengths = []
      for (let r = 0; r < count; r++) {
        rowLengths.push(q)
        for (let c = 0; c < width; c++) lengths.push(varint())
      }
      assert.equal(q, cellsAt, "the lengths' size is not theirs")
      for (let r = 0; r < count; r++) {
        assert.equal(lengthsAt + u32(8 + 8 * r), rowLengths[r], `where row ${r}'s lengths start`)
        assert.equal(cellsAt + u32(12 + 8 * r), q, `where row ${r}'s cells start`)
        const row = []
        for (let c = 0; c < width; c++) {
          const v = lengths[r * width + c]
          // A string of digits and the signs of numbers and times goes two symbols to a byte.
          const digits = v % 4 === 3 ? Math.floor(v / 4) : 0
          const n = digits ? (digits + 1) >> 1 : Math.floor(v / 4)
          const cell = payload.subarray(q, q + n)
          if (v === 0) row.push(undefined)
          else if (digits) {
            const symbols = '0123456789-: .+T'
            row.push(JSON.stringify(Array.from({ length: digits }, (_, i) => symbols[i % 2 ? cell[i >> 1] & 15 : cell[i >> 1] >> 4]).join('')))
          } else if (v % 4 === 1) row.push(JSON.stringify(text(cell)))
          else if (v % 4 === 2) {
            let u = 0n
            for (let i = 0; i < n; i++) u |= BigInt(cell[i] & 0x7f) << BigInt(7 * i)
            assert.ok(cell[n - 1] < 0x80 && cell.subarray(0, n - 1).every((b) => b >= 0x80), 'an integer of its own length')
            row.push(String(u & 1n ? -(u >> 1n) - 1n : u >> 1n))
          } else {
            assert.equal(v % 4, 0, 'a cell of a known form')
            row.push(text(cell))
          }
          q += n
        }
        out.rows.push(row)
      }
      assert.equal(q, payload.length, 'the cells and their lengths differ')
    }
  }
  return out
}

test('the page asks for row frames; every other caller gets the JSON record', async () => {
  const path = join(core.dir, 'work', 'frames.db')
  writeFileSync(path, '')
  await core.ok('connect', { config: { id: 'frames', name: 'frames', dbType: 'sqlite', host: path, port: 0, user: '' } })
  const rows = 20000
  const query =
    `WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<${rows}) ` +
    `SELECT 9007199254740992 + x AS id, 'a "' || x || '"' AS name, '' AS empty, NULL AS none, x'00ff' AS bin, '{"k":[1]}' AS doc FROM c`
  const ask = (accept, args = { id: 'frames', query }) =>
    fetch(`${core.origin}/ipc/execute_query`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': core.token, ...(accept ? { Accept: accept } : {}) },
      body: JSON.stringify(args),
    })
  const framed = await ask('application/x-kavrin-rows')
  assert.equal(framed.headers.get('content-type'), 'application/x-kavrin-rows')
  const frames = readRowFrames(new Uint8Array(await framed.arrayBuffer()))
  for (const accept of [null, '*/*', 'application/json']) {
    const response = await ask(accept)
    assert.equal(response.headers.get('content-type'), 'application/json', `Accept: ${accept}`)
    const text = await response.text()
    assert.ok(text.startsWith('{"ok":{"columns":["id","name","empty","none","bin","doc"],'), text.slice(0, 80))
    // The same cells in both forms, digits beyond 2^53 kept.
    const record = JSON.parse(text.replace(/"id":(\d+)/g, '"id":"$1"')).ok
    assert.deepEqual(frames.head, { columns: record.columns, columnTypes: record.columnTypes })
    assert.equal(frames.rows.length, rows)
    assert.deepEqual(
      frames.rows.map((row) => [JSON.parse(`"${row[0]}"`), ...row.slice(1).map((c) => JSON.parse(c))]),
      record.rows.map((r) => record.columns.map((name) => r[name])),
    )
    const { columns, columnTypes, rows: _, ...rest } = record
    assert.deepEqual({ ...frames.tail, executionTimeMs: 0 }, { ...rest, executionTimeMs: 0 })
  }
  assert.deepEqual(frames.rows[rows - 1], [String(9007199254740992n + BigInt(rows)), '"a \\"20000\\""', '""', 'null', '"0x00ff"', '"{\\"k\\":[1]}"'])
  // A failure and an answer that is no result set stay JSON.
  const failed = await ask('application/x-kavrin-rows', { id: 'frames', query: 'SELECT * FROM missing' })
  assert.equal(failed.headers.get('content-type'), 'application/json')
  assert.match(await failed.text(), /^\{"err":"no such table: missing"\}$/)
  const small = await fetch(`${core.origin}/ipc/disconnect`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': core.token, Accept: 'application/x-kavrin-rows' },
    body: JSON.stringify({ id: 'frames' }),
  })
  assert.equal(await small.text(), '{"ok":null}')
})
