// A real session through kavrin-headless's HTTP interface: saved connections
// to SQLite, MariaDB and PostgreSQL, statements, row edits, the catalog, a
// cancelled statement, then history, the saved session and snapshots.
import assert from 'node:assert/strict'
import { writeFileSync, readFileSync, existsSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, test } from 'node:test'
import { startCore } from './core.mjs'
import { mysqlServer, needServer, pgServer, uniqueName } from './servers.mjs'

let core

before(async () => {
  core = await startCore()
})

after(async () => {
  await core?.stop()
})

// The reply text with the measured time set to 0, after checking it is a
// whole number: everything else of a QueryResult is compared exactly.
function withoutTiming(raw) {
  assert.match(raw, /"executionTimeMs":\d+[,}]/)
  return raw.replace(/"executionTimeMs":\d+/, '"executionTimeMs":0')
}

async function queryText(id, query, extra = {}) {
  const reply = await core.raw('execute_query', { id, query, ...extra })
  assert.ok('ok' in reply, `${query}: ${reply.err}`)
  return withoutTiming(reply.ok)
}

const changed = (n) =>
  `{"columns":[],"columnTypes":[],"rows":[],"affectedRows":${n},"executionTimeMs":0,"primaryKeys":[],"tableName":null}`

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Starts a long statement under an execution id, cancels it once it is
// registered and answers how long the statement's answer took after the
// cancel was accepted.
async function cancelLongStatement(id, statement) {
  const execId = `long-${id}`
  const running = core.raw('execute_query', { id, query: statement, execId })
  assert.equal(await core.cancelOnceRegistered(execId), true, 'the statement was never registered')
  const cancelledAt = Date.now()
  const answer = await running
  const latency = Date.now() - cancelledAt
  assert.deepEqual(answer, { err: 'Query cancelled by user' })
  // The registration ends with the statement.
  assert.equal(await core.ok('cancel_query', { execId }), false)
  return latency
}

const people = 'CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40) NOT NULL, note TEXT)'
const threePeople = "INSERT INTO people (id, name, note) VALUES (1, 'Ann', NULL), (2, 'Bob', 'b'), (3, 'Cy', 'c')"
const rowsBefore = '[{"id":1,"name":"Ann","note":null},{"id":2,"name":"Bob","note":"b"},{"id":3,"name":"Cy","note":"c"}]'
const rowsAfter =
  '[{"id":1,"name":"Ann","note":null},{"id":2,"name":"O\'Brien","note":"b"},{"id":3,"name":"Cy","note":"c"},' +
  '{"id":4,"name":"Di","note":null}]'

function selectReply(types, rows) {
  return (
    `{"columns":["id","name","note"],"columnTypes":${JSON.stringify(types)},"rows":${rows},` +
    '"affectedRows":0,"executionTimeMs":0,"primaryKeys":["id"],"tableName":"people"}'
  )
}

// The edits of the grid, with the display copies a backend writes with its
// identifier quote and the scope's names before the table. The columns of an
// insert come in the map's order.
function edits(id, q, scope) {
  const name = (n) => `${q}${n}${q}`
  const table = [scope.catalog, scope.schema, 'people'].filter(Boolean).map(name).join('.')
  return {
    update: { id, tableName: 'people', pks: { id: 2 }, column: 'name', value: "O'Brien", ...scope },
    updateReply: JSON.stringify({
      affectedRows: 1,
      query: `UPDATE ${table} SET ${name('name')} = 'O''Brien' WHERE ${name('id')} = '2'`,
    }),
    insert: { id, tableName: 'people', data: { id: 4, name: 'Di' }, ...scope },
    insertReplies: [
      `INSERT INTO ${table} (${name('id')}, ${name('name')}) VALUES ('4', 'Di')`,
      `INSERT INTO ${table} (${name('name')}, ${name('id')}) VALUES ('Di', '4')`,
    ].map((query) => JSON.stringify({ affectedRows: 1, query })),
  }
}

// The parts every SQL backend goes through.
async function driveConnection(t, b) {
  const { config } = b
  if (await core.has('save_connection')) {
    assert.equal(await core.ok('save_connection', { config }), null)
    const saved = await core.ok('get_connections')
    assert.deepEqual(saved.find((c) => c.id === config.id), {
      password: null,
      database: null,
      sslMode: null,
      serverVersion: null,
      group: null,
      environment: null,
      ...config,
    })
  }

  assert.deepEqual(await core.ok('connect', { config }), { serverVersion: b.serverVersion })
  for (const statement of [people, threePeople]) {
    assert.equal(await queryText(config.id, statement), changed(statement === people ? 0 : 3))
  }

  const select = 'SELECT * FROM people'
  assert.equal(await queryText(config.id, select), selectReply(b.types, rowsBefore))
  const e = edits(config.id, b.quote, b.scope)
  assert.deepEqual(await core.raw('update_row', e.update), { ok: e.updateReply })
  const inserted = await core.raw('insert_row', e.insert)
  assert.ok(e.insertReplies.includes(inserted.ok), JSON.stringify(inserted))
  const after = selectReply(b.types, rowsAfter)
  assert.equal(await queryText(config.id, `${select} ORDER BY id`, { tableName: 'people' }), after)

  const tables = await core.raw('get_table_list', { id: config.id, ...b.scope })
  assert.ok('ok' in tables, tables.err)
  if (typeof b.tableList === 'string') assert.equal(withoutTiming(tables.ok), b.tableList)
  else b.tableList(JSON.parse(tables.ok))

  const definition = await core.ok('get_table_definition', { id: config.id, tableName: 'people', ...b.scope })
  assert.equal(definition.name, 'people')
  assert.deepEqual(
    definition.columns.map((c) => [c.name, c.dataType, c.isPrimaryKey, c.isNullable, c.length]),
    b.definitionColumns,
  )

  // A failed test of the same id leaves the open connection alone.
  const refused = await core.err('test_connection', { config: b.unreachable })
  assert.ok(!refused.includes('wrong-secret'), refused)
  assert.equal(await queryText(config.id, `${select} ORDER BY id`, { tableName: 'people' }), after)

  const latency = await cancelLongStatement(config.id, b.longStatement)
  t.diagnostic(`the cancelled statement answered ${latency} ms after the cancel was accepted`)
  assert.ok(latency < b.longStatementSeconds * 1000, 'the cancel did not end the statement')
  if (b.stillRunning) {
    // The statement is stopped on the server too, not only abandoned.
    let running = 1
    for (let i = 0; i < 100 && running > 0; i++) {
      running = Number((await core.ok('execute_query', { id: config.id, query: b.stillRunning })).rows[0].n)
      if (running > 0) await sleep(50)
    }
    assert.equal(running, 0, 'the cancelled statement still runs on the server')
  }
  // The connection keeps working after the cancel.
  assert.equal(await queryText(config.id, `${select} ORDER BY id`, { tableName: 'people' }), after)

  assert.equal(await core.ok('disconnect', { id: config.id }), null)
  assert.equal(await core.err('execute_query', { id: config.id, query: select }), 'Not connected')
  assert.equal(await core.err('get_table_list', { id: config.id }), 'Not connected')
  assert.equal(await core.ok('disconnect', { id: config.id }), null)

  if ((await core.has('get_objects')) && (await core.has('save_connection'))) {
    // A saved connection that is not open is opened by the listing.
    const objects = await core.ok('get_objects', { id: config.id })
    assert.ok(objects.some((o) => o.name === 'people' && o.objectType === 'table'), JSON.stringify(objects))
    assert.equal(await queryText(config.id, `${select} ORDER BY id`, { tableName: 'people' }), after)
    assert.equal(await core.ok('disconnect', { id: config.id }), null)
  }
}

// Runs `statements` on a connection of its own (creating or dropping the
// database a test uses); answers their results.
async function onServer(config, statements) {
  const id = `${config.id}-admin`
  await core.ok('connect', { config: { ...config, id } })
  const results = []
  for (const query of statements) results.push(await core.ok('execute_query', { id, query }))
  await core.ok('disconnect', { id })
  return results
}

describe('connections', () => {
  test('SQLite', async (t) => {
    const path = join(core.dir, 'work', 'people.db')
    writeFileSync(path, '')
    const config = { id: 'sqlite-1', name: 'Local file', dbType: 'sqlite', host: path, port: 0, user: '' }
    await driveConnection(t, {
      config,
      serverVersion: 'Local',
      types: ['INTEGER', 'TEXT', 'TEXT'],
      quote: '`',
      scope: {},
      tableList:
        '{"columns":["Name","Type"],"columnTypes":["TEXT","NULL"],"rows":[{"Name":"people","Type":"table"}],' +
        '"affectedRows":0,"executionTimeMs":0,"primaryKeys":[],"tableName":null}',
      definitionColumns: [
        ['id', 'INTEGER', true, true, null],
        ['name', 'VARCHAR', false, false, '40'],
        ['note', 'TEXT', false, true, null],
      ],
      unreachable: { ...config, host: join(core.dir, 'work', 'missing.db') },
      longStatement:
        'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x<100000000000) SELECT count(*) FROM c',
      longStatementSeconds: 60,
    })
    assert.equal(existsSync(join(core.dir, 'work', 'missing.db')), false, 'a test of a missing file created it')
  })

  test('MariaDB', async (t) => {
    if (!needServer(t, mysqlServer, 'MariaDB')) return
    const database = uniqueName('kavrin_e2e')
    const server = { name: 'MariaDB', dbType: 'mySQL', ...mysqlServer }
    const [version] = await onServer({ id: 'maria', ...server }, ['SELECT VERSION() AS v', `CREATE DATABASE ${database}`])
    const config = { id: 'maria-1', ...server, database }
    try {
      await driveConnection(t, {
        config,
        // "10.11.6-MariaDB-0+deb12u1" is answered as "10.11.6".
        serverVersion: version.rows[0].v.match(/^\d+\.\d+\.\d+/)[0],
        types: ['INT', 'VARCHAR', 'TEXT'],
        quote: '`',
        scope: { catalog: database },
        // Sizes and times change with the server's own bookkeeping.
        tableList: (list) => {
          assert.deepEqual(list.columns, [
            'Name', 'Engine', 'Rows', 'Data Length', 'Auto Increment', 'Modified At', 'Collation', 'Comment',
          ])
          assert.deepEqual(list.rows.map((r) => [r.Name, r.Engine]), [['people', 'InnoDB']])
        },
        definitionColumns: [
          ['id', 'int', true, false, '10'],
          ['name', 'varchar', false, false, '40'],
          ['note', 'text', false, true, '65535'],
        ],
        unreachable: { ...config, password: 'wrong-secret' },
        longStatement: 'SELECT SLEEP(60)',
        longStatementSeconds: 60,
        stillRunning: "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(60)'",
      })
    } finally {
      await onServer({ id: 'maria', ...server }, [`DROP DATABASE ${database}`])
    }
  })

  test('PostgreSQL', async (t) => {
    if (!needServer(t, pgServer, 'PostgreSQL')) return
    const database = uniqueName('kavrin_e2e')
    const server = { name: 'PostgreSQL', dbType: 'postgreSQL', ...pgServer }
    await onServer({ id: 'pg', ...server, database: 'postgres' }, [`CREATE DATABASE ${database}`])
    const config = { id: 'pg-1', ...server, database }
    try {
      await driveConnection(t, {
        config,
        serverVersion: 'Unknown',
        types: ['INT4', 'VARCHAR', 'TEXT'],
        quote: '"',
        scope: { schema: 'public' },
        tableList:
          '{"columns":["Name","Rows","Comment"],"columnTypes":["NAME","INT8","TEXT"],' +
          '"rows":[{"Name":"people","Rows":0,"Comment":null}],' +
          '"affectedRows":0,"executionTimeMs":0,"primaryKeys":[],"tableName":null}',
        definitionColumns: [
          ['id', 'integer', true, false, '32'],
          ['name', 'character varying', false, false, '40'],
          ['note', 'text', false, true, null],
        ],
        unreachable: { ...config, password: 'wrong-secret' },
        longStatement: 'SELECT pg_sleep(60)',
        longStatementSeconds: 60,
        stillRunning:
          "SELECT count(*) AS n FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(60)' AND state = 'active'",
      })
    } finally {
      await onServer({ id: 'pg', ...server, database: 'postgres' }, [`DROP DATABASE ${database} WITH (FORCE)`])
    }
  })
})
