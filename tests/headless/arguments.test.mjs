// How the command layer reads arguments and refuses calls, through
// kavrin-headless's HTTP interface.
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

test('refusals of the argument reader and of unknown names', async () => {
  const cases = [
    [
      'execute_query',
      { id: 'c1' },
      'invalid args `query` for command `execute_query`: command execute_query missing required key query',
    ],
    ['disconnect', { id: 5 }, 'invalid args `id` for command `disconnect`: invalid type: integer `5`, expected a string'],
    ['open_security', {}, 'Command open_security not found'],
    ['plugin:log|log', {}, 'Command plugin:log|log not allowed by ACL'],
    [
      'update_row',
      { id: 'nope', tableName: 't', pks: [], column: 'c', value: 1 },
      'invalid args `pks` for command `update_row`: invalid type: sequence, expected a map',
    ],
    [
      'update_row',
      { id: 'nope', tableName: 't', pks: { id: 1 }, column: 'c' },
      'invalid args `value` for command `update_row`: command update_row missing required key value',
    ],
    ['update_row', { id: 'nope', tableName: 't', pks: { id: 1 }, column: 'c', value: null }, 'Not connected'],
    [
      'alter_table',
      { id: 'nope', newDefinition: { name: 't', columns: [] } },
      'invalid args `oldDefinition` for command `alter_table`: command alter_table missing required key oldDefinition',
    ],
    [
      'set_export_data',
      { data: { columns: [] } },
      'invalid args `data` for command `set_export_data`: missing field `columnTypes`',
    ],
  ]
  const snapshot = { tabId: 't', connectionId: 'c', content: 'x' }
  cases.push(
    [
      'save_snapshot',
      { ...snapshot, limit: -1 },
      'invalid args `limit` for command `save_snapshot`: invalid value: integer `-1`, expected u64',
    ],
    [
      'save_snapshot',
      { ...snapshot, limit: 1.5 },
      'invalid args `limit` for command `save_snapshot`: invalid type: floating point `1.5`, expected u64',
    ],
  )
  for (const [command, args, expected] of cases) {
    assert.deepEqual(await core.raw(command, args), { err: expected }, `${command} ${JSON.stringify(args)}`)
  }
})

test('extra keys are ignored and a repeated disconnect answers null', async () => {
  assert.deepEqual(await core.raw('disconnect', { id: 'x', extra: 1 }), { ok: 'null' })
  assert.deepEqual(await core.raw('disconnect', { id: 'x' }), { ok: 'null' })
})

test('a raw byte payload is refused at the first key the command reads', async () => {
  const response = await fetch(`${core.origin}/ipc/disconnect`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream', 'X-Kavrin-Token': core.token },
    body: new Uint8Array([1, 2, 3]),
  })
  assert.deepEqual(await response.json(), {
    err:
      'invalid args `id` for command `disconnect`: command disconnect expected a value for key id but the IPC ' +
      'call used a bytes payload',
  })
})

test('calls without the token or from another origin are refused', async () => {
  const post = (headers) =>
    fetch(`${core.origin}/ipc/disconnect`, { method: 'POST', headers, body: '{"id":"x"}' }).then((r) => r.status)
  assert.equal(await post({ 'Content-Type': 'application/json' }), 403)
  assert.equal(await post({ 'X-Kavrin-Token': 'f'.repeat(64) }), 403)
  assert.equal(await post({ 'X-Kavrin-Token': core.token, Origin: 'http://evil.example' }), 403)
  assert.equal(await post({ 'X-Kavrin-Token': core.token }), 200)
})

test('a statement without an execution id runs and cannot be cancelled', async () => {
  const path = join(core.dir, 'work', 'args.db')
  writeFileSync(path, '')
  const config = { id: 'args-db', name: 'a', dbType: 'sqlite', host: path, port: 0, user: '' }
  assert.deepEqual(await core.ok('connect', { config }), { serverVersion: 'Local' })
  const counting = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<300000) SELECT count(*) AS n FROM c'
  for (const extra of [{}, { execId: null }]) {
    const running = core.ok('execute_query', { id: config.id, query: counting, ...extra })
    // Nothing is registered: neither a literal "null" nor an empty id names it.
    assert.equal(await core.ok('cancel_query', { execId: 'null' }), false)
    assert.equal(await core.ok('cancel_query', { execId: '' }), false)
    assert.deepEqual((await running).rows, [{ n: 300000 }])
  }
  assert.equal(await core.ok('disconnect', { id: config.id }), null)
})

test('two statements on one connection run at once and each gets its answer', async () => {
  const path = join(core.dir, 'work', 'two.db')
  writeFileSync(path, '')
  const config = { id: 'two-db', name: 'b', dbType: 'sqlite', host: path, port: 0, user: '' }
  await core.ok('connect', { config })
  const slow = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<1000000000) SELECT count(*) FROM c'
  const long = core.raw('execute_query', { id: config.id, query: slow, execId: 'slow' })
  // The quick one answers while the long one still runs.
  assert.deepEqual((await core.ok('execute_query', { id: config.id, query: 'SELECT 7 AS n' })).rows, [{ n: 7 }])
  assert.equal(await core.cancelOnceRegistered('slow'), true)
  assert.deepEqual(await long, { err: 'Query cancelled by user' })
  await core.ok('disconnect', { id: config.id })
})

test('a tested connection is not kept, an unknown id is not connected, the stash keeps columns only', async () => {
  const path = join(core.dir, 'work', 'tested.db')
  writeFileSync(path, '')
  const config = { id: 'tested', name: 't', dbType: 'sqlite', host: path, port: 0, user: '' }
  assert.deepEqual(await core.raw('test_connection', { config }), { ok: '{"serverVersion":"Local"}' })
  assert.equal(await core.err('execute_query', { id: 'tested', query: 'SELECT 1' }), 'Not connected')
  assert.equal(await core.err('get_objects', { id: 'never-saved' }), 'Not connected')
  assert.equal(
    await core.err('connect', { config: { ...config, dbType: 'oracle' } }),
    'Oracle support is not enabled in this build. Please install OCI libraries and compile with --features oracle',
  )

  assert.deepEqual(await core.raw('get_stashed_export_info'), { ok: 'null' })
  const data = {
    columns: ['a', 'b'],
    columnTypes: ['TEXT', 'TEXT'],
    rows: [{ a: 1, b: 2 }],
    affectedRows: 0,
    executionTimeMs: 3,
    primaryKeys: [],
    tableName: null,
  }
  assert.equal(await core.ok('set_export_data', { data }), null)
  assert.deepEqual(await core.raw('get_stashed_export_info'), { ok: '["a","b"]' })
  assert.equal(await core.ok('set_export_data', { data: { ...data, columns: [], columnTypes: [] } }), null)
  assert.deepEqual(await core.raw('get_stashed_export_info'), { ok: '[]' })
})
