// Browser tests and the grid benchmark mount the grid, the result pane and
// the table view here on their own, against the real core, with a small host
// in place of the window's stores.
import { createApp, h, markRaw, nextTick, reactive, type Component } from 'vue'
import { createPinia } from 'pinia'
import { invoke, invokeStreamed } from '../bridge'
import { isResultRows, rowsOf } from '../rows/resultRows'
import DataGrid from '../components/grid/DataGrid.vue'
import TableView from '../components/grid/TableView.vue'
import { gridHostKey, type GridHost, type GridResult, type GridResultState, type GridTab } from '../components/grid/gridHost'
import ResultPane from '../components/results/ResultPane.vue'

interface MountOptions {
  view: 'DataGrid' | 'ResultPane' | 'TableView'
  tab: GridTab & { content?: string }
  connection: { id: string; name: string; dbType: string; database?: string | null }
  // A result to show without running anything (the benchmark).
  result?: GridResult
}

const components: Record<MountOptions['view'], Component> = { DataGrid, ResultPane, TableView }

function quote(dbType: string, name: string) {
  if (dbType === 'mySQL') return '`' + name.replace(/`/g, '``') + '`'
  return '"' + name.replace(/"/g, '""') + '"'
}

export function mountGrid(options: MountOptions) {
  const tab = reactive({ ...options.tab }) as GridTab & { content?: string }
  const states = reactive(new Map<string, GridResultState>())
  const calls: { cmd: string; args: unknown }[] = []
  const conn = options.connection
  const connected = reactive(new Set<string>())

  const ipc = async <T>(cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args })
    return invoke<T>(cmd, args)
  }

  function pageQuery(): string {
    const name = [tab.database, tab.schema, tab.metadata?.tableName].filter((p) => !!p).map((p) => quote(conn.dbType, p as string))
    const p = tab.pagination ?? { page: 1, pageSize: 1000 }
    return `SELECT * FROM ${name.join('.')} LIMIT ${p.pageSize} OFFSET ${(p.page - 1) * p.pageSize}`
  }

  const host: GridHost = {
    tab: (id) => (id === tab.id ? tab : undefined),
    isActiveTab: (id) => id === tab.id,
    state: (id) => states.get(id),
    toggleDetail: () => (tab.showDetail = !tab.showDetail),
    theme: () => (document.documentElement.classList.contains('light') ? 'light' : 'dark'),
    async executeQueryInTab(id) {
      if (states.get(id)?.loading) return
      const text = tab.type === 'table_data' && tab.metadata?.tableName ? pageQuery() : (tab.content ?? '')
      const execId = `${id}-${Date.now()}`
      const start = Date.now()
      states.set(id, { loading: true, results: [], error: null, messages: states.get(id)?.messages ?? [], execId, startTime: start, elapsedMs: 0 })
      const timer = setInterval(() => {
        const s = states.get(id)
        if (s?.loading) s.elapsedMs = Date.now() - start
      }, 100)
      try {
        if (!connected.has(conn.id)) await this.connect(conn.id)
        const results: GridResult[] = []
        for (const piece of text.split(';').map((p) => p.trim()).filter((p) => p)) {
          const args = {
            id: conn.id, query: piece, tableName: tab.metadata?.tableName ?? null,
            database: tab.database ?? conn.database ?? null, schema: tab.schema ?? null, execId,
          }
          calls.push({ cmd: 'execute_query', args })
          const r = await invokeStreamed<GridResult>('execute_query', args, (partial) => {
            const s = states.get(id)
            if (s?.loading) states.set(id, { ...s, results: [...results, markRaw(Object.assign(partial, { query: piece }) as unknown as GridResult)] })
          })
          results.push(markRaw(isResultRows(r.rows) ? Object.assign(r, { query: piece }) : { ...r, query: piece }))
        }
        const total = Date.now() - start
        states.set(id, { loading: false, results, error: null, messages: states.get(id)?.messages ?? [], totalTimeMs: total, elapsedMs: total })
      } catch (e) {
        states.set(id, { loading: false, results: [], error: String(e), messages: states.get(id)?.messages ?? [] })
      } finally {
        clearInterval(timer)
      }
    },
    reloadTab: (id) => host.executeQueryInTab(id),
    async cancelQuery(id) {
      const s = states.get(id)
      if (!s?.loading || !s.execId) return
      // As the app's query store does: a Stop that reaches the core before the
      // statement does is asked again while the statement is still out.
      for (let attempt = 0; attempt < 100; attempt++) {
        const found = await ipc<boolean>('cancel_query', { execId: s.execId }).catch(() => true)
        const now = states.get(id)
        if (found || !now?.loading || now.execId !== s.execId) return
        await new Promise((r) => setTimeout(r, 100))
      }
    },
    async updateCellValue(id, rowIndex, column, value, result) {
      const rows = rowsOf(result)
      const pks: Record<string, unknown> = {}
      for (const k of result.primaryKeys) pks[k] = rows.cell(rowIndex, result.columns.indexOf(k))
      const answer = await ipc<{ query: string }>('update_row', {
        id: conn.id, tableName: result.tableName, pks, column, value, catalog: tab.database ?? null, schema: tab.schema ?? null,
      })
      rows.setCell(rowIndex, result.columns.indexOf(column), value)
      if (answer.query) states.get(id)?.messages.push(answer.query)
    },
    async insertRow(id, values, result) {
      const data: Record<string, unknown> = {}
      for (const [k, v] of Object.entries(values)) if (v !== '' && v !== null && v !== undefined) data[k] = v
      await ipc('insert_row', { id: conn.id, tableName: result.tableName, data, catalog: tab.database ?? null, schema: tab.schema ?? null })
      await host.executeQueryInTab(id)
    },
    async changePage(id, page) {
      if (!tab.pagination) return
      tab.pagination.page = page
      await host.executeQueryInTab(id)
    },
    async goToLastPage(id) {
      if (tab.pagination?.total) await host.changePage(id, Math.max(1, Math.ceil(tab.pagination.total / tab.pagination.pageSize)))
    },
    async generateTableQuery(...args) {
      calls.push({ cmd: 'generateTableQuery', args })
    },
    connection: (id) => (id === conn.id ? conn : undefined),
    isConnected: (id) => connected.has(id),
    async connect(id) {
      const saved = await invoke<Record<string, unknown>[]>('get_connections')
      const config = saved.find((c) => c.id === id)
      await invoke('connect', { config })
      connected.add(id)
    },
    openEditConnectionModal: (id) => calls.push({ cmd: 'openEditConnectionModal', args: id }),
    editTable: (t) => calls.push({ cmd: 'editTable', args: t.id }),
    openAiSqlEditor: (...args) => calls.push({ cmd: 'openAiSqlEditor', args }),
    openReconnectModal: (t) => calls.push({ cmd: 'openReconnectModal', args: t.id }),
  }

  if (options.result) states.set(tab.id, { loading: false, results: [markRaw(options.result)], error: null, messages: [] })

  document.getElementById('app')?.remove()
  const mount = document.createElement('div')
  mount.id = 'grid-harness'
  mount.style.cssText = 'position:fixed;inset:0;display:flex;flex-direction:column'
  document.body.appendChild(mount)
  const app = createApp({ render: () => h(components[options.view], { tabId: tab.id }) })
  app.provide(gridHostKey, host)
  app.use(createPinia())
  app.mount(mount)
  return { tab, states, calls, host, nextTick, unmount: () => app.unmount() }
}
