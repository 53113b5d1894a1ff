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
