import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const calls: { cmd: string; args: Record<string, unknown> }[] = []
let answer: (cmd: string, args: Record<string, unknown>) => Promise<unknown>
vi.mock('../bridge', () => ({
  invoke: (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args })
    return answer(cmd, args)
  },
  invokeStreamed: (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args })
    return answer(cmd, args)
  },
  listen: async () => () => {},
  emit: async () => {},
}))

const { useQueryStore } = await import('./query')
const { useTabsStore } = await import('./tabs')
const { useConnectionsStore } = await import('./connections')

const result = (rows: Record<string, unknown>[] = [], affectedRows = 0) => ({
  columns: rows.length ? Object.keys(rows[0]) : [],
  columnTypes: [],
  rows,
  affectedRows,
  executionTimeMs: 1,
  primaryKeys: [],
  tableName: null,
})

function setup(content: string, connected = true) {
  setActivePinia(createPinia())
  calls.length = 0
  const connections = useConnectionsStore()
  connections.connections = [{ id: 'c1', name: 'Local', dbType: 'postgreSQL', host: 'h', port: 1, user: 'u', database: 'db' } as never]
  if (connected) connections.connectedIds = new Set(['c1'])
  useTabsStore().addTab({ id: 't1', title: 'Query 1', type: 'sql_query', connectionId: 'c1', content, isDirty: false })
  return { query: useQueryStore(), connections }
}

const executed = () => calls.filter((c) => c.cmd === 'execute_query').map((c) => c.args.query)
const history = () => calls.filter((c) => c.cmd === 'add_query_history').map((c) => c.args.entry as Record<string, unknown>)

describe('executeQueryInTab', () => {
  beforeEach(() => {
    answer = async (cmd) => (cmd === 'execute_query' ? result([{ a: 1 }]) : null)
  })

  it('runs each statement under one execution id and records the rows returned', async () => {
    const { query } = setup("SELECT 1; SELECT ';' AS s;")
    await query.executeQueryInTab('t1')
    expect(executed()).toEqual(['SELECT 1', "SELECT ';' AS s"])
    const ids = new Set(calls.filter((c) => c.cmd === 'execute_query').map((c) => c.args.execId))
    expect(ids.size).toBe(1)
    expect([...ids][0]).toMatch(/^t1-\d+-[0-9a-z]{1,6}$/)
    const state = query.queryResults.get('t1')!
    expect(state.results.map((r) => r.query)).toEqual(['SELECT 1', "SELECT ';' AS s"])
    expect(state.elapsedMs).toBe(state.totalTimeMs)
    expect(history()).toMatchObject([{ status: 'success', affectedRows: 2, scriptId: 't1', query: "SELECT 1; SELECT ';' AS s;" }])
  })

  it("puts the core's notes about a statement into the tab's messages", async () => {
    const note = 'Session changes (SET, USE, search_path) do not carry over to the next statement.'
    answer = async (cmd, args) => {
      if (cmd !== 'execute_query') return null
      return args.query === 'SELECT 2' ? result([{ a: 2 }]) : { ...result([], 0), messages: [note] }
    }
    const { query } = setup("SET TIME ZONE 'Asia/Kolkata'; SELECT 2")
    await query.executeQueryInTab('t1')
    const state = query.queryResults.get('t1')!
    expect(state.results).toHaveLength(2)
    expect(state.messages).toHaveLength(1)
    expect(state.messages[0]).toMatch(/^\[[^\]]+\] Session changes \(SET, USE, search_path\) do not carry over/)
  })

  it('drops earlier results and sends nothing after a failing statement', async () => {
    answer = async (cmd, args) => {
      if (cmd !== 'execute_query') return null
      if (args.query === 'BAD') throw 'syntax error'
      return result([], 3)
    }
    const { query } = setup('UPDATE t SET a = 1; BAD; SELECT 3')
    await query.executeQueryInTab('t1')
    expect(executed()).toEqual(['UPDATE t SET a = 1', 'BAD'])
    expect(query.queryResults.get('t1')).toEqual({ loading: false, results: [], error: 'syntax error', messages: [] })
    expect(history()).toMatchObject([{ status: 'error', durationMs: 0, affectedRows: 0, errorMessage: 'syntax error' }])
  })

  it('Stop between two statements ends the run before the next one is sent', async () => {
    let release!: () => void
    answer = async (cmd, args) => {
      if (cmd === 'cancel_query') return false // nothing running in the core
      if (cmd !== 'execute_query') return null
      if (args.query === 'SELECT 1') await new Promise<void>((r) => (release = r))
      return result([], 1)
    }
    const { query } = setup('SELECT 1; DELETE FROM t')
    const run = query.executeQueryInTab('t1')
    await vi.waitFor(() => expect(executed()).toEqual(['SELECT 1']))
    await query.cancelQuery('t1')
    release()
    await run
    expect(executed()).toEqual(['SELECT 1'])
    expect(query.queryResults.get('t1')?.error).toBe('Query cancelled by user')
  })

  it('a Stop that comes before the core has the statement is asked again until it lands', async () => {
    let registered = false
    let stop!: (reason: string) => void
    let cancelCalls = 0
    answer = async (cmd, args) => {
      if (cmd === 'cancel_query') {
        cancelCalls++
        if (!registered) return false
        stop('Query cancelled by user')
        return true
      }
      if (cmd !== 'execute_query') return null
      return new Promise((_, reject) => (stop = reject))
    }
    const { query } = setup('SELECT SLEEP(20)')
    const run = query.executeQueryInTab('t1')
    await vi.waitFor(() => expect(executed()).toEqual(['SELECT SLEEP(20)']))
    await query.cancelQuery('t1')
    expect(query.queryResults.get('t1')?.loading).toBe(true)
    registered = true
    await run
    expect(cancelCalls).toBeGreaterThan(1)
    expect(query.queryResults.get('t1')?.error).toBe('Query cancelled by user')
  })

  it('refuses a second run of the tab while its connection is being opened', async () => {
    let connected!: () => void
    const { query, connections } = setup('DELETE FROM t WHERE id = 1', false)
    connections.connect = (() => new Promise<void>((r) => (connected = r))) as never
    const first = query.executeQueryInTab('t1')
    const second = query.executeQueryInTab('t1')
    await second
    connected()
    await first
    expect(executed()).toEqual(['DELETE FROM t WHERE id = 1'])
  })

  it('runs nothing for a text of semicolons but still succeeds and records it', async () => {
    const { query } = setup(' ;; ')
    await query.executeQueryInTab('t1')
    expect(executed()).toEqual([])
    expect(query.queryResults.get('t1')).toMatchObject({ loading: false, results: [], error: null })
    expect(history()).toMatchObject([{ status: 'success', affectedRows: 0 }])
  })
})

describe('table tabs', () => {
  it('reads page 3 with LIMIT and OFFSET and finds the last page from the count', async () => {
    answer = async (cmd, args) => {
      if (cmd !== 'execute_query') return null
      if (String(args.query).startsWith('SELECT COUNT')) return result([{ total: '2500' }])
      return result([{ id: 1 }])
    }
    setActivePinia(createPinia())
    calls.length = 0
    const connections = useConnectionsStore()
    connections.connections = [{ id: 'c1', name: 'L', dbType: 'mySQL', host: 'h', port: 1, user: 'u', database: 'shop' } as never]
    connections.connectedIds = new Set(['c1'])
    const tabs = useTabsStore()
    tabs.addTab({ id: 'tb', title: 'o`s', type: 'table_data', connectionId: 'c1', metadata: { tableName: 'o`s' }, isDirty: false })
    const query = useQueryStore()
    await query.goToLastPage('tb')
    expect(tabs.tabs[0].pagination).toEqual({ page: 3, pageSize: 1000, total: 2500 })
    expect(executed()).toEqual(['SELECT COUNT(*) as total FROM `shop`.`o``s`', 'SELECT * FROM `shop`.`o``s` LIMIT 1000 OFFSET 2000'])
  })

  it('reads a page asked for while the first page is still loading, once that load ends', async () => {
    // The first page answers only when the test lets it.
    let releaseFirst = () => {}
    answer = (cmd, args) => {
      if (cmd !== 'execute_query') return Promise.resolve(null)
      const q = String(args.query)
      if (q.startsWith('SELECT COUNT')) return Promise.resolve(result([{ total: '2500' }]))
      if (q.endsWith('OFFSET 0')) return new Promise((resolve) => (releaseFirst = () => resolve(result([{ id: 1 }]))))
      return Promise.resolve(result([{ id: Number(q.split('OFFSET ')[1]) + 1 }]))
    }
    setActivePinia(createPinia())
    calls.length = 0
    const connections = useConnectionsStore()
    connections.connections = [{ id: 'c1', name: 'L', dbType: 'sqlite', host: 'h', port: 0, user: '', database: null } as never]
    connections.connectedIds = new Set(['c1'])
    const tabs = useTabsStore()
    tabs.addTab({ id: 'tb', title: 'items', type: 'table_data', connectionId: 'c1', metadata: { tableName: 'items' }, isDirty: false })
    const query = useQueryStore()
    const first = query.executeQueryInTab('tb')
    await vi.waitFor(() => expect(executed().some((q) => String(q).endsWith('OFFSET 0'))).toBe(true))
    // Two clicks while page 1 still loads: only the latest page is read.
    const two = query.changePage('tb', 2)
    const three = query.changePage('tb', 3)
    releaseFirst()
    await Promise.all([first, two, three])
    const rows = query.queryResults.get('tb')!.results[0].rows
    expect(tabs.tabs[0].pagination!.page).toBe(3)
    expect(rows.cell(0, 0)).toBe(2001)
    expect(executed().filter((q) => String(q).includes('OFFSET'))).toEqual([
      expect.stringMatching(/OFFSET 0$/),
      expect.stringMatching(/OFFSET 2000$/),
    ])
  })

  function tableTab(dbType = 'sqlite') {
    setActivePinia(createPinia())
    calls.length = 0
    const connections = useConnectionsStore()
    connections.connections = [{ id: 'c1', name: 'L', dbType, host: 'h', port: 0, user: '', database: null } as never]
    connections.connectedIds = new Set(['c1'])
    const tabs = useTabsStore()
    tabs.addTab({ id: 'tb', title: 'items', type: 'table_data', connectionId: 'c1', metadata: { tableName: 'items' }, pagination: { page: 1, pageSize: 1000 }, isDirty: false })
    return { tabs, query: useQueryStore() }
  }
  const counts = () => executed().filter((q) => String(q).startsWith('SELECT COUNT'))

  // Each count answers only once the test lets it.
  function heldCounts() {
    const pending: (() => void)[] = []
    answer = (cmd, args) => {
      if (cmd !== 'execute_query') return Promise.resolve(null)
      if (String(args.query).startsWith('SELECT COUNT')) return new Promise((resolve) => pending.push(() => resolve(result([{ total: '2500' }]))))
      return Promise.resolve(result([{ id: 1 }]))
    }
    return pending
  }

  it('opens a new tab on its last page with one count, which its first run shares', async () => {
    const pending = heldCounts()
    const { tabs, query } = tableTab()
    const last = query.goToLastPage('tb')
    const firstRun = query.executeQueryInTab('tb')
    await vi.waitFor(() => expect(executed().some((q) => String(q).endsWith('OFFSET 0'))).toBe(true))
    await vi.waitFor(() => expect(pending.length).toBe(1))
    pending[0]()
    await Promise.all([last, firstRun])
    expect(tabs.tabs[0].pagination).toEqual({ page: 3, pageSize: 1000, total: 2500 })
    expect(counts()).toHaveLength(1)
    expect(executed().slice(-1)[0]).toMatch(/OFFSET 2000$/)
  })

  it('goes to the last page when a newer count is started while its own is out', async () => {
    const pending = heldCounts()
    const { tabs, query } = tableTab()
    const last = query.goToLastPage('tb')
    const reload = query.reloadTab('tb')
    await vi.waitFor(() => expect(pending.length).toBe(2))
    // Last Page's count answers first and is superseded; the reload's later.
    pending[0]()
    await new Promise((r) => setTimeout(r, 10))
    pending[1]()
    await Promise.all([last, reload])
    expect(tabs.tabs[0].pagination).toEqual({ page: 3, pageSize: 1000, total: 2500 })
  })

  it('counts once over page changes and runs, and again on a reload', async () => {
    answer = async (cmd, args) => {
      if (cmd !== 'execute_query') return null
      if (String(args.query).startsWith('SELECT COUNT')) return result([{ total: '3500' }])
      return result([{ id: 1 }])
    }
    const { query } = tableTab()
    await query.executeQueryInTab('tb')
    await vi.waitFor(() => expect(counts()).toHaveLength(1))
    await query.changePage('tb', 2)
    await query.changePage('tb', 3)
    await query.goToLastPage('tb')
    await query.executeQueryInTab('tb')
    expect(counts()).toHaveLength(1)
    await query.reloadTab('tb')
    await vi.waitFor(() => expect(counts()).toHaveLength(2))
  })
})
