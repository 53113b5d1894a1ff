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

const cloudKey = 'sk-e2e-0123456789abcdef'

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

  // The cached listing is the connection's listing, as a JSON text.
  assert.equal(await core.ok('get_schema_cache', { id: config.id }), null)
  assert.equal(await core.ok('refresh_schema_cache', { id: config.id }), null)
  const listing = await core.ok('get_objects', { id: config.id })
  assert.ok(listing.some((o) => o.name === 'people' && o.objectType === 'table'), JSON.stringify(listing))
  assert.deepEqual(JSON.parse(await core.ok('get_schema_cache', { id: config.id })), listing)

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
    for (const end = Date.now() + 30000; running > 0 && Date.now() < end; ) {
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

  // A closed connection cannot refresh its cached listing; the old one stays.
  assert.equal(await core.err('refresh_schema_cache', { id: config.id }), 'Not connected')
  assert.deepEqual(JSON.parse(await core.ok('get_schema_cache', { id: config.id })), listing)

  // A saved connection that is not open is opened by the listing.
  assert.deepEqual(await core.ok('get_objects', { id: config.id }), listing)
  assert.equal(await queryText(config.id, `${select} ORDER BY id`, { tableName: 'people' }), after)
  assert.equal(await core.ok('disconnect', { id: config.id }), null)

  assert.equal(await core.ok('clear_schema_cache', { id: config.id }), null)
  assert.equal(await core.ok('get_schema_cache', { id: config.id }), null)
  assert.equal(await core.ok('clear_schema_cache', { id: config.id }), null)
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
          // Lengths as the server's own column type gives them: none for text.
          ['id', 'int', true, false, '11'],
          ['name', 'varchar', false, false, '40'],
          ['note', 'text', false, true, null],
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
        // Rows is the server's own estimate, which its background analyze may
        // have brought up to the rows the journey wrote.
        tableList: (list) => {
          assert.deepEqual([list.columns, list.columnTypes], [['Name', 'Rows', 'Comment'], ['NAME', 'INT8', 'TEXT']])
          assert.deepEqual(list.rows.map((r) => [r.Name, r.Comment]), [['people', null]])
          assert.ok(Number.isInteger(list.rows[0].Rows) && list.rows[0].Rows >= 0, `Rows ${list.rows[0].Rows}`)
          assert.deepEqual([list.affectedRows, list.primaryKeys, list.tableName], [0, [], null])
        },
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

// Waits until the local clock has passed into a new second: snapshots are
// named by the second they are taken in.
async function nextSecond() {
  const second = Math.floor(Date.now() / 1000)
  while (Math.floor(Date.now() / 1000) === second) await sleep(20)
}

describe('workspace', () => {
  test('saved session', async (t) => {
    assert.equal(await core.ok('load_session'), null)
    const state = {
      tabs: [
        {
          id: 't1',
          title: 'Query 1',
          tabType: 'sql_query',
          connectionId: 'sqlite-1',
          content: 'SELECT * FROM people',
          metadata: { z: 1, a: [true, null] },
          cursorPosition: { lineNumber: 1, column: 21 },
          pagination: { page: 2 },
        },
        { id: 't2', title: 'people', tabType: 'table_data', connectionId: 'pg-1' },
      ],
      activeTabId: 't1',
    }
    assert.equal(await core.ok('save_session', { state }), null)
    assert.deepEqual(await core.raw('load_session'), {
      ok:
        '{"tabs":[{"id":"t1","title":"Query 1","tabType":"sql_query","connectionId":"sqlite-1",' +
        '"content":"SELECT * FROM people","filePath":null,"metadata":{"z":1,"a":[true,null]},' +
        '"cursorPosition":{"lineNumber":1,"column":21}},' +
        '{"id":"t2","title":"people","tabType":"table_data","connectionId":"pg-1","content":null,' +
        '"filePath":null,"metadata":null,"cursorPosition":null}],"activeTabId":"t1"}',
    })
    // A tab without its title refuses the whole save; the saved one stays.
    const broken = { tabs: [{ id: 't3', tabType: 'sql_query', connectionId: 'c' }] }
    assert.equal(
      await core.err('save_session', { state: broken }),
      'invalid args `state` for command `save_session`: missing field `title`',
    )
    assert.equal((await core.ok('load_session')).tabs.length, 2)
  })

  test('query history with retention', async (t) => {
    const settings = await core.ok('get_app_settings')
    Object.assign(settings, {
      enableHistoryRetentionLifetime: true,
      historyMaxLifetimeDays: 1,
      enableHistoryRetentionPerConnection: true,
      historyMaxPerConnection: 2,
      enableHistoryRetentionTotal: true,
      historyMaxTotal: 4,
      cloudApiKey: cloudKey,
    })
    assert.equal(await core.ok('update_app_settings', { settings }), null)
    // The settings window reads the key back; the file does not hold it.
    assert.deepEqual(await core.ok('get_app_settings'), settings)
    assert.equal(JSON.parse(readFileSync(join(core.dir, 'settings.json'), 'utf8')).cloudApiKey, null)
    const now = new Date().toISOString()
    const daysAgo = new Date(Date.now() - 3 * 86400e3).toISOString()
    const entry = (n, connectionId, timestamp, scriptId) => ({
      id: `e${n}`,
      query: `SELECT ${n}`,
      timestamp,
      connectionId,
      durationMs: 12,
      status: n === 3 ? 'error' : 'success',
      affectedRows: 3,
      scriptId,
      errorMessage: n === 3 ? 'no such table: x' : null,
    })
    const e = [
      null,
      entry(1, 'c1', now, 't1'),
      entry(2, 'c1', daysAgo, 't1'),
      entry(3, 'c2', 'not a date', null),
      entry(4, 'c1', now, 't1'),
      entry(5, 'c1', now, 't2'),
      entry(6, 'c2', now, 't1'),
      entry(7, 'c3', now, 't3'),
    ]
    const add = async (...numbers) => {
      for (const n of numbers) {
        // Keys the record does not have are dropped (the pages send these).
        const sent = { ...e[n], database: 'db', schema: 's' }
        assert.equal(await core.ok('add_query_history', { entry: sent }), null)
      }
    }
    const history = async () => (await core.ok('get_query_history')).map((x) => x.id)

    assert.deepEqual(await core.ok('get_query_history'), [])
    await add(1, 2)
    // The entry older than a day goes at once; the others stay.
    assert.deepEqual(await history(), ['e1'])
    await add(3, 4, 5)
    // Two per connection: e1 makes way for e4 and e5; an unreadable time stays.
    assert.deepEqual(await history(), ['e3', 'e4', 'e5'])
    await add(6, 7)
    // Four in all: the oldest goes.
    assert.deepEqual(await history(), ['e4', 'e5', 'e6', 'e7'])

    const reply = await core.raw('get_query_history_for_tab', { tabId: 't1' })
    assert.deepEqual(reply, { ok: JSON.stringify([e[4], e[6]]) })
    assert.deepEqual(await core.ok('get_query_history_for_tab', { tabId: 'none' }), [])

    assert.equal(
      await core.err('add_query_history', { entry: { ...e[1], durationMs: 12.5 } }),
      'invalid args `entry` for command `add_query_history`: invalid type: floating point `12.5`, expected u128',
    )
    assert.equal(await core.ok('clear_query_history'), null)
    assert.deepEqual(await core.ok('get_query_history'), [])
    assert.equal(await core.ok('clear_query_history'), null)
  })

  test('snapshots', async (t) => {
    assert.deepEqual(await core.ok('get_all_snapshots_summary'), [])
    const tab = { tabId: 't1', connectionId: 'sqlite-1', database: 'main', schema: null }
    const list = () => core.ok('get_snapshots', tab)
    assert.deepEqual(await list(), [])

    assert.equal(await core.ok('save_snapshot', { ...tab, content: 'SELECT 1' }), null)
    // The same text as the newest snapshot writes nothing.
    assert.equal(await core.ok('save_snapshot', { ...tab, content: 'SELECT 1' }), null)
    assert.equal((await list()).length, 1)
    await nextSecond()
    assert.equal(await core.ok('save_snapshot', { ...tab, content: 'SELECT 2' }), null)
    const two = await list()
    assert.equal(two.length, 2)
    for (const s of two) {
      assert.match(s.timestamp, /^\d{8}_\d{6}$/)
      assert.ok(s.path.endsWith(`/snapshots/sqlite-1/main/t1/${s.timestamp}.sql`), s.path)
    }
    assert.ok(two[0].timestamp > two[1].timestamp, 'newest first')
    assert.equal(await core.ok('read_snapshot', { path: two[0].path }), 'SELECT 2')
    assert.equal(await core.ok('read_snapshot', { path: two[1].path }), 'SELECT 1')

    await nextSecond()
    assert.equal(await core.ok('save_snapshot', { ...tab, content: 'SELECT 3', limit: 2 }), null)
    const kept = await list()
    assert.deepEqual(
      kept.slice(1).map((s) => s.timestamp),
      [two[0].timestamp],
      'the limit keeps the two newest',
    )
    assert.equal(await core.ok('read_snapshot', { path: kept[0].path }), 'SELECT 3')

    assert.deepEqual(await core.ok('get_all_snapshots_summary'), [
      {
        tabId: 't1',
        connectionId: 'sqlite-1',
        database: 'main',
        schema: null,
        snapshotCount: 2,
        lastSnapshot: kept[0].timestamp,
      },
    ])

    // Names that would leave the snapshots folder, and paths outside it.
    for (const bad of [{ tabId: '..' }, { connectionId: '../x' }, { database: '.' }]) {
      await core.err('save_snapshot', { ...tab, ...bad, content: 'x' })
      await core.err('get_snapshots', { ...tab, ...bad })
    }
    const outside = join(core.dir, 'outside.sql')
    writeFileSync(outside, 'secret')
    const escaped = kept[0].path.replace(/t1\/[^/]+$/, '../../../../outside.sql')
    for (const path of [outside, escaped, '/etc/passwd']) {
      const refused = await core.err('read_snapshot', { path })
      assert.ok(!refused.includes('secret'), refused)
    }
    assert.equal((await core.ok('get_all_snapshots_summary')).length, 1)
  })

  test('saved connections and scripts', async (t) => {
    const record = (id, name) => ({ id, name, dbType: 'sqlite', host: '/nowhere.db', port: 0, user: '' })
    const ids = async () => (await core.ok('get_connections')).filter((c) => c.id.startsWith('x')).map((c) => [c.id, c.name])
    for (const c of [record('x1', 'first'), record('x2', 'second'), record('x1', 'renamed')]) {
      assert.equal(await core.ok('save_connection', { config: c }), null)
    }
    // A saved id is replaced in its place; a new one goes to the end.
    assert.deepEqual(await ids(), [['x1', 'renamed'], ['x2', 'second']])
    assert.equal(await core.ok('delete_connection', { id: 'x1' }), null)
    assert.equal(await core.ok('delete_connection', { id: 'x-never-saved' }), null)
    assert.deepEqual(await ids(), [['x2', 'second']])

    const script = { connectionId: 'sqlite-1', name: 'report', content: 'SELECT count(*) FROM people', database: 'main' }
    const info = await core.ok('save_script', script)
    assert.equal(info.name, 'report.sql')
    assert.equal(info.database, 'main')
    assert.equal(info.schema, null)
    assert.ok(info.path.endsWith('/scripts/sqlite-1/main/report.sql'), info.path)
    const listed = await core.ok('list_scripts', { connectionId: 'sqlite-1' })
    assert.deepEqual(listed.map((i) => [i.name, i.path, i.database]), [[info.name, info.path, 'main']])
    for (const name of [info.name, info.path]) {
      assert.equal(await core.ok('read_script', { connectionId: 'sqlite-1', name }), script.content)
    }
    // Names and paths that would leave the scripts folder.
    for (const bad of [{ name: '../../evil' }, { connectionId: '..' }, { database: '../x' }]) {
      await core.err('save_script', { ...script, ...bad })
    }
    writeFileSync(join(core.dir, 'outside.sql'), 'not a script')
    for (const name of [join(core.dir, 'outside.sql'), info.path.replace('main/report.sql', '../../outside.sql')]) {
      const refused = await core.err('read_script', { connectionId: 'sqlite-1', name })
      assert.ok(!refused.includes('not a script'), refused)
    }
  })

  test('nothing secret was written to a file or a log', async () => {
    const secrets = [mysqlServer?.password, pgServer?.password, 'wrong-secret', cloudKey].filter(Boolean)
    const written = core.writtenText()
    for (const secret of secrets) assert.ok(!written.includes(secret), `${secret} appears in the core's files or logs`)
    // Passwords live in the credential store; the file holds null in their place.
    const saved = JSON.parse(readFileSync(join(core.dir, 'connections.json'), 'utf8'))
    assert.ok(saved.some((c) => c.id === 'sqlite-1'))
    for (const c of saved) assert.equal(c.password, null, c.id)
  })
})
