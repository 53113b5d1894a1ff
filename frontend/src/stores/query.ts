// Runs the tabs' SQL and keeps each tab's last outcome. The one place of the
// front end that sends execute_query.
import { defineStore } from 'pinia'
import { reactive, watch } from 'vue'
import { invoke, invokeStreamed } from '../bridge'
import { isResultRows, rowsOf, type ResultRows } from '../rows/resultRows'
import { countQueryFor, pageQueryFor, qualifiedNameFor, quoteIdentifierFor } from '../sql/identifiers'
import { splitStatements } from '../sql/statements'
import type { QueryHistoryEntry, QueryResult, RowEditResult, ScriptInfo, TableDefinition } from '../types/records'
import { useConnectionsStore } from './connections'
import { newTabId, useTabsStore, type WorkspaceTab } from './tabs'
import { useUiStore } from './ui'

// A result set as the store keeps it: its rows behind the rows interface
// (packed while a large set streams in), with the statement that produced it.
export type TabQueryResult = Omit<QueryResult, 'rows'> & { rows: ResultRows; query?: string }

// Replaced as a whole at every change, so a key absent from a form is absent.
export interface TabResultState {
  loading: boolean
  results: TabQueryResult[]
  error: string | null
  messages: string[]
  execId?: string
  startTime?: number
  elapsedMs?: number
  totalTimeMs?: number
}

export type TemplateKind = 'SELECT' | 'INSERT' | 'UPDATE' | 'DELETE'

const PAGE_SIZE = 1000
export const CANCELLED_TEXT = 'Query cancelled by user'
// A Stop that finds no statement yet is asked again this often, for up to 10 s.
const CANCEL_RETRY_MS = 100
const CANCEL_RETRIES = 100

const randomSuffix = (length: number) => Math.random().toString(36).substring(2, 2 + length)

function clockTime(): string {
  const d = new Date()
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':')
}

function errorText(e: unknown): string {
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message
  }
  return String(e)
}

// A statement is a read when it starts with one of these words.
const READ_STATEMENT = /^(SELECT|SHOW|DESCRIBE|EXPLAIN|WITH|PRAGMA)\b/i

export const useQueryStore = defineStore('query', () => {
  const queryResults = reactive(new Map<string, TabResultState>())
  const timers = new Map<string, ReturnType<typeof setInterval>>()
  // Runs that have started but may still be connecting: a second run of the
  // same tab is refused from the first moment, not only once loading.
  const pendingRuns = new Set<string>()
  // When each pending run ends, for a page asked for while it is under way.
  const runEnds = new Map<string, Promise<void>>()
  // Tabs whose user pressed Stop: the run ends before its next statement.
  const stopRequested = new Set<string>()
  // Tabs whose statement call is out with the core.
  const statementSent = new Set<string>()
  // The number of the latest row count asked per table tab.
  const countRequests = new Map<string, number>()
  // The latest row count asked per table tab, while or after it runs.
  const latestCounts = new Map<string, Promise<void>>()
  const countsUnderWay = new Map<string, Promise<void>>()

  const ui = () => useUiStore()
  const tabsStore = () => useTabsStore()
  const connections = () => useConnectionsStore()

  const findTab = (tabId: string): WorkspaceTab | undefined => tabsStore().tabs.find((t: WorkspaceTab) => t.id === tabId)
  const connectionOf = (id: string) => connections().connections.find((c) => c.id === id)
  const dbTypeOf = (id: string) => connectionOf(id)?.dbType as string | undefined

  // A closed tab's outcome goes with it: a tab opened again under the same id
  // (a table's) reads its rows anew instead of showing the former tab's.
  watch(
    () => tabsStore().tabs.map((t) => t.id),
    (ids) => {
      const open = new Set(ids)
      for (const id of [...queryResults.keys()]) {
        if (!open.has(id) && !pendingRuns.has(id)) queryResults.delete(id)
      }
    },
  )

  function setState(tabId: string, state: TabResultState) {
    queryResults.set(tabId, state)
  }
  const messagesOf = (tabId: string) => queryResults.get(tabId)?.messages ?? []

  function clearTimer(tabId: string) {
    const timer = timers.get(tabId)
    if (timer !== undefined) clearInterval(timer)
    timers.delete(tabId)
  }

  function startTimer(tabId: string) {
    clearTimer(tabId)
    const timer = setInterval(() => {
      const state = queryResults.get(tabId)
      if (state?.loading && state.startTime !== undefined) {
        setState(tabId, { ...state, elapsedMs: Date.now() - state.startTime })
      } else {
        clearInterval(timer)
        if (timers.get(tabId) === timer) timers.delete(tabId)
      }
    }, 100)
    timers.set(tabId, timer)
  }

  function addTabMessage(tabId: string, text: string) {
    const state = queryResults.get(tabId) ?? { loading: false, results: [], error: null, messages: [] }
    setState(tabId, { ...state, messages: [...state.messages, `[${clockTime()}] ${text}`] })
  }

  function quoteIdentifier(connectionId: string, name: string): string {
    return quoteIdentifierFor(dbTypeOf(connectionId), name)
  }

  function getQualifiedName(connectionId: string, name: string, database?: string | null, schema?: string | null): string {
    return qualifiedNameFor(dbTypeOf(connectionId), name, database, schema)
  }

  function contextOf(tab: WorkspaceTab): { database: string | null; schema: string | null } {
    return {
      database: tab.database || connectionOf(tab.connectionId)?.database || null,
      schema: tab.schema || null,
    }
  }

  async function ensureConnected(connectionId: string) {
    if (connections().connectedIds.has(connectionId)) return
    await connections().connect(connectionId)
  }

  function executeQueryInTab(tabId: string, selection?: string) {
    return runTab(tabId, selection, false)
  }

  // Reload, Refresh and Add Row: a table tab counts its rows again, so the
  // total follows rows added here or elsewhere.
  function reloadTab(tabId: string) {
    return runTab(tabId, undefined, true)
  }

  // A table tab counts its rows only while it knows no total, or when asked
  // to: a count is a scan of the whole table, not a cost of every page.
  async function runTab(tabId: string, selection: string | undefined, recount: boolean) {
    const tab = findTab(tabId)
    if (!tab) return
    if (tab.type === 'sql_query' && !tab.content) return
    if (!tab.connectionId) return
    if (queryResults.get(tabId)?.loading || pendingRuns.has(tabId)) return

    let text = (selection ? selection : tab.content) || ''
    const { database, schema } = contextOf(tab)
    const connectionId = tab.connectionId
    const tableName = (tab.metadata?.tableName as string | undefined) || null
    const dbType = dbTypeOf(connectionId)

    if (tab.type === 'table_data' && tableName) {
      const paging = tab.pagination ?? { page: 1, pageSize: PAGE_SIZE }
      const name = getQualifiedName(connectionId, tableName, database, schema)
      text = pageQueryFor(dbType, name, tableName, paging.pageSize, (paging.page - 1) * paging.pageSize)
    }
    const countRows = tab.type === 'table_data' && !!tableName && (recount || tab.pagination?.total === undefined)
    if (!text.trim()) return

    pendingRuns.add(tabId)
    let entry: QueryHistoryEntry | null = null
    let ended = () => {}
    runEnds.set(tabId, new Promise<void>((resolve) => (ended = resolve)))
    stopRequested.delete(tabId)
    try {
      await ensureConnected(connectionId)
      // Counted once connected: a count sent before would fail.
      if (countRows) void (recount ? fetchTotalRows(tabId) : totalRows(tabId))
      const execId = `${tabId}-${Date.now()}-${randomSuffix(6)}`
      const runStart = Date.now()
      setState(tabId, { loading: true, results: [], error: null, messages: messagesOf(tabId), execId, startTime: runStart, elapsedMs: 0 })
      startTimer(tabId)

      const results: TabQueryResult[] = []
      let affected = 0
      for (const piece of splitStatements(text, dbType)) {
        if (stopRequested.has(tabId)) throw CANCELLED_TEXT
        // The first rows are shown while the rest of the set still arrives.
        const showFirstRows = (partial: TabQueryResult) => {
          partial.query = piece
          const now = queryResults.get(tabId)
          if (now?.loading && now.execId === execId) setState(tabId, { ...now, results: [...results, partial] })
        }
        statementSent.add(tabId)
        let answer: QueryResult | TabQueryResult
        try {
          answer = await invokeStreamed<QueryResult | TabQueryResult>(
            'execute_query',
            { id: connectionId, query: piece, tableName, database, schema, execId },
            (partial) => showFirstRows(partial as unknown as TabQueryResult),
          )
        } finally {
          statementSent.delete(tabId)
        }
        // A streamed set stays the same object, so the grid keeps its place.
        const result = (isResultRows(answer.rows) ? answer : { ...answer, rows: rowsOf(answer) }) as TabQueryResult
        result.query = piece
        for (const note of result.messages ?? []) addTabMessage(tabId, note)
        results.push(result)
        affected += result.affectedRows ?? 0
      }
      clearTimer(tabId)
      const total = Date.now() - runStart
      const returned = results.reduce((n, r) => n + (r.rows?.length ?? 0), 0)
      setState(tabId, { loading: false, results, error: null, messages: messagesOf(tabId), totalTimeMs: total, elapsedMs: total })
      entry = historyEntry(tab, text, 'success', total, returned > 0 ? returned : affected)
    } catch (e) {
      clearTimer(tabId)
      const message = errorText(e)
      setState(tabId, { loading: false, results: [], error: message, messages: messagesOf(tabId) })
      entry = historyEntry(tab, text, 'error', 0, 0, message)
    } finally {
      pendingRuns.delete(tabId)
      runEnds.delete(tabId)
      stopRequested.delete(tabId)
      ended()
    }
    // Once the run has ended: a Reload pressed while the history is written
    // is a run of its own, not one refused as still under way.
    if (entry) await addQueryHistory(entry)
  }

  function historyEntry(
    tab: WorkspaceTab,
    query: string,
    status: 'success' | 'error',
    durationMs: number,
    affectedRows: number,
    errorMessage?: string,
  ): QueryHistoryEntry {
    const entry: QueryHistoryEntry = {
      id: randomSuffix(7),
      query,
      timestamp: new Date().toISOString(),
      connectionId: tab.connectionId,
      durationMs,
      status,
      affectedRows,
      scriptId: tab.id,
    } as QueryHistoryEntry
    if (errorMessage !== undefined) entry.errorMessage = errorMessage
    return entry
  }

  async function cancelQuery(tabId: string) {
    const state = queryResults.get(tabId)
    if (!state?.loading || !state.execId) return
    // Stop also holds between two statements, where the core has nothing to cancel.
    stopRequested.add(tabId)
    const execId = state.execId
    const ask = async () => {
      try {
        return await invoke<boolean>('cancel_query', { execId })
      } catch (e) {
        console.error('Failed to cancel query:', e)
        return true
      }
    }
    if (await ask()) return
    // The core knows a statement only once its task has started, so a Stop
    // pressed right after Run can find nothing yet: it is asked again while
    // that statement is still out.
    void (async () => {
      for (let attempt = 0; attempt < CANCEL_RETRIES; attempt++) {
        await new Promise((r) => setTimeout(r, CANCEL_RETRY_MS))
        const now = queryResults.get(tabId)
        if (!now?.loading || now.execId !== execId || !statementSent.has(tabId)) return
        if (await ask()) return
      }
    })()
  }

  async function addQueryHistory(entry: QueryHistoryEntry) {
    try {
      await invoke('add_query_history', { entry })
    } catch (e) {
      console.error('Failed to log query history:', e)
    }
  }

  async function getQueryHistory(): Promise<QueryHistoryEntry[]> {
    try {
      return await invoke<QueryHistoryEntry[]>('get_query_history')
    } catch (e) {
      console.error('Failed to get query history:', e)
      return []
    }
  }

  // Answers the core's error text, or null once the history is gone.
  async function clearQueryHistory(): Promise<string | null> {
    try {
      await invoke('clear_query_history')
      return null
    } catch (e) {
      console.error('Failed to clear query history:', e)
      return errorText(e)
    }
  }

  async function executeRawQuery(
    connectionId: string,
    sql: string,
    successMessage?: string,
    database?: string | null,
    schema?: string | null,
  ) {
    try {
      await invoke('execute_query', { id: connectionId, query: sql, tableName: null, database: database || null, schema: schema || null })
      if (successMessage) ui().showToast(successMessage, 'success')
    } catch (e) {
      console.error('Failed to execute raw query:', e)
      ui().showToast(errorText(e), 'error')
      throw e
    }
  }

  async function changePage(tabId: string, page: number) {
    const tab = findTab(tabId)
    if (!tab?.pagination) return
    tab.pagination.page = page
    // A page asked for while the tab still reads another is read once that
    // run ends: refused, the footer would name this page over the old rows.
    while (pendingRuns.has(tabId)) await runEnds.get(tabId)
    // Only the latest page asked for is read.
    if (findTab(tabId)?.pagination?.page !== page) return
    await runTab(tabId, undefined, false)
  }

  const goToFirstPage = (tabId: string) => changePage(tabId, 1)

  async function goToLastPage(tabId: string) {
    let tab = findTab(tabId)
    if (!tab?.pagination || !tab.pagination.total) await totalRows(tabId)
    tab = findTab(tabId)
    const paging = tab?.pagination
    if (paging?.total) await changePage(tabId, Math.max(1, Math.ceil(paging.total / paging.pageSize)))
  }

  function fetchTotalRows(tabId: string): Promise<void> {
    const tab = findTab(tabId)
    const tableName = tab?.metadata?.tableName as string | undefined
    if (!tab || tab.type !== 'table_data' || !tableName) return Promise.resolve()
    const request = (countRequests.get(tabId) ?? 0) + 1
    countRequests.set(tabId, request)
    const counting = countTableRows(tab, tableName, request)
    latestCounts.set(tabId, counting)
    countsUnderWay.set(tabId, counting)
    void counting.finally(() => {
      if (countsUnderWay.get(tabId) === counting) countsUnderWay.delete(tabId)
    })
    return counting
  }

  // A total for a tab that has none: the count already under way, if any,
  // else a new one, so a tab opened on its last page scans its table once.
  function totalRows(tabId: string): Promise<void> {
    return countsUnderWay.get(tabId) ?? fetchTotalRows(tabId)
  }

  async function countTableRows(tab: WorkspaceTab, tableName: string, request: number) {
    const tabId = tab.id
    const { database, schema } = contextOf(tab)
    const dbType = dbTypeOf(tab.connectionId)
    try {
      const name = getQualifiedName(tab.connectionId, tableName, database, schema)
      const answer = await invoke<QueryResult>('execute_query', {
        id: tab.connectionId,
        query: countQueryFor(dbType, name, tableName),
        tableName: null,
        database,
        schema,
      })
      // Only the latest count is kept: an earlier one may answer last. Who
      // waits for this one (Last Page) waits for the latest instead.
      if (countRequests.get(tabId) !== request) {
        await latestCounts.get(tabId)
        return
      }
      let total = 0
      if (dbType === 'mongoDB') total = answer.rows?.length ?? 0
      else if (answer.rows?.length) {
        const first = answer.rows[0] as Record<string, unknown>
        total = parseInt(String(first.total ?? first.TOTAL ?? 0), 10) || 0
      }
      if (tab.pagination) tab.pagination.total = total
      else tab.pagination = { page: 1, pageSize: PAGE_SIZE, total }
    } catch (e) {
      console.error('Failed to fetch total rows:', e)
    }
  }

  // The result set a grid row belongs to: the one given, else the first.
  function resultSetOf(tabId: string, index?: number): TabQueryResult | undefined {
    const results = queryResults.get(tabId)?.results ?? []
    return results[index ?? 0]
  }

  // `rowIndex` is the row's place in the set; its keys are read from there.
  async function updateCellValue(tabId: string, rowIndex: number, column: string, value: unknown, resultIndex?: number) {
    const tab = findTab(tabId)
    const set = resultSetOf(tabId, resultIndex)
    if (!tab || !set || !set.primaryKeys?.length || !set.tableName) {
      console.error('Cannot update cell: missing metadata')
      return
    }
    const rows = rowsOf(set)
    const pks: Record<string, unknown> = {}
    for (const key of set.primaryKeys) pks[key] = rows.cell(rowIndex, set.columns.indexOf(key))
    try {
      const answer = await invoke<RowEditResult>('update_row', {
        id: tab.connectionId,
        tableName: set.tableName,
        pks,
        column,
        value,
        catalog: tab.database || null,
        schema: tab.schema || null,
      })
      rows.setCell(rowIndex, set.columns.indexOf(column), value)
      ui().showToast('Cell updated successfully', 'success')
      if (answer?.query) addTabMessage(tabId, answer.query)
    } catch (e) {
      console.error('Failed to update cell:', e)
      ui().showToast(errorText(e) || 'Failed to update cell', 'error')
      throw e
    }
  }

  async function insertRow(tabId: string, values: Record<string, unknown>, resultIndex?: number) {
    const tab = findTab(tabId)
    const set = resultSetOf(tabId, resultIndex)
    if (!tab?.connectionId || !set?.tableName) return
    const data: Record<string, unknown> = {}
    for (const [k, v] of Object.entries(values)) if (v !== '' && v !== null && v !== undefined) data[k] = v
    try {
      const answer = await invoke<RowEditResult>('insert_row', {
        id: tab.connectionId,
        tableName: set.tableName,
        data,
        catalog: tab.database || null,
        schema: tab.schema || null,
      })
      const pieces = splitStatements(tab.content ?? '', dbTypeOf(tab.connectionId))
      const onlyReads = pieces.every((p) => READ_STATEMENT.test(p))
      // Never run a statement that changes data a second time.
      if (tab.type === 'table_data' || onlyReads) await reloadTab(tabId)
      ui().showToast('Row inserted successfully', 'success')
      if (answer?.query) addTabMessage(tabId, answer.query)
    } catch (e) {
      console.error('Failed to insert row:', e)
      ui().showToast(errorText(e) || 'Failed to insert row', 'error')
      throw e
    }
  }

  async function loadListing(tabId: string, type: string, command: string) {
    const tab = findTab(tabId)
    if (!tab || tab.type !== type) return
    const database = tab.database || (tab.metadata?.catalog as string | undefined) || connectionOf(tab.connectionId)?.database || null
    const schema = tab.schema || (tab.metadata?.schema as string | undefined) || null
    try {
      await ensureConnected(tab.connectionId)
      setState(tabId, { loading: true, results: [], error: null, messages: [] })
      const listing = await invoke<QueryResult>(command, { id: tab.connectionId, catalog: database, schema })
      // Listings keep their row objects: the lists read them as they are.
      setState(tabId, { loading: false, results: [listing as unknown as TabQueryResult], error: null, messages: messagesOf(tabId) })
    } catch (e) {
      setState(tabId, { loading: false, results: [], error: errorText(e), messages: messagesOf(tabId) })
    }
  }

  const loadTableList = (tabId: string) => loadListing(tabId, 'table_list', 'get_table_list')
  const loadRoutineList = (tabId: string) => loadListing(tabId, 'routine_list', 'get_routine_list')

  async function loadScripts(connectionId: string, database: string | null, schema: string | null): Promise<ScriptInfo[]> {
    try {
      return await invoke<ScriptInfo[]>('list_scripts', { connectionId, database, schema })
    } catch (e) {
      console.error('Failed to load scripts:', e)
      throw e
    }
  }

  async function generateTableQuery(connectionId: string, tableName: string, kind: TemplateKind, catalog?: string | null, schema?: string | null) {
    try {
      const definition = await invoke<TableDefinition>('get_table_definition', {
        id: connectionId,
        tableName,
        catalog: catalog ?? null,
        schema: schema ?? null,
      })
      const name = getQualifiedName(connectionId, tableName, catalog, schema)
      const keys = definition.columns.filter((c) => c.isPrimaryKey)
      const condition = keys.length ? keys.map((c) => `${quoteIdentifier(connectionId, c.name)} = ?`).join(' AND ') : 'id = ?'
      let text: string
      if (kind === 'SELECT') text = `SELECT * FROM ${name} \nWHERE ${condition};`
      else if (kind === 'INSERT') {
        const columns = definition.columns.map((c) => quoteIdentifier(connectionId, c.name)).join(', ')
        const marks = definition.columns.map(() => '?').join(', ')
        text = `INSERT INTO ${name} (${columns}) \nVALUES (${marks});`
      } else if (kind === 'UPDATE') text = `UPDATE ${name} \nSET \nWHERE ${condition};`
      else text = `DELETE FROM ${name} \nWHERE ${condition};`
      tabsStore().addTab({
        id: newTabId(`query-${connectionId}`),
        title: `${kind}: ${tableName}`,
        type: 'sql_query',
        connectionId,
        database: catalog ?? undefined,
        schema: schema ?? undefined,
        content: text,
        isDirty: false,
      })
    } catch (e) {
      console.error('Failed to generate table query:', e)
      ui().showToast('Failed to generate query: ' + errorText(e), 'error')
    }
  }

  return {
    queryResults,
    addTabMessage,
    executeQueryInTab,
    reloadTab,
    cancelQuery,
    addQueryHistory,
    getQueryHistory,
    clearQueryHistory,
    quoteIdentifier,
    getQualifiedName,
    executeRawQuery,
    changePage,
    updateCellValue,
    insertRow,
    loadTableList,
    loadRoutineList,
    loadScripts,
    generateTableQuery,
    goToFirstPage,
    goToLastPage,
    fetchTotalRows,
  }
})
