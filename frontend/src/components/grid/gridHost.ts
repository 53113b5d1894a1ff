// What the grid, the result pane and the table view need from the stores.
// The window provides the store-backed host; a test page can provide its own.
import { inject, type InjectionKey } from 'vue'
import type { ResultRows } from '../../rows/resultRows'

export interface GridResult {
  columns: string[]
  columnTypes: string[]
  // Read through rowsOf(): packed rows for an executed set, row objects elsewhere.
  rows: ResultRows | Record<string, unknown>[]
  affectedRows: number
  executionTimeMs: number
  primaryKeys: string[]
  tableName?: string | null
  query?: string
}

export interface GridResultState {
  loading: boolean
  results: GridResult[]
  error: string | null
  messages: string[]
  execId?: string
  startTime?: number
  elapsedMs?: number
  totalTimeMs?: number
}

export interface GridPagination {
  page: number
  pageSize: number
  total?: number
}

export interface GridTab {
  id: string
  title: string
  type: string
  connectionId?: string | null
  database?: string | null
  schema?: string | null
  showDetail?: boolean
  isDetached?: boolean
  pagination?: GridPagination
  metadata?: { tableName?: string; [key: string]: unknown } | null
}

export interface GridConnection {
  id: string
  name: string
  database?: string | null
}

export interface GridHost {
  tab(tabId: string): GridTab | undefined
  isActiveTab(tabId: string): boolean
  state(tabId: string): GridResultState | undefined
  toggleDetail(tabId: string): void
  theme(): 'light' | 'dark'
  executeQueryInTab(tabId: string, selection?: string): Promise<void>
  // Runs the tab again as Reload does: a table tab counts its rows anew.
  reloadTab(tabId: string): Promise<void>
  cancelQuery(tabId: string): Promise<void>
  // The result set is passed along so that the write goes to the table of
  // the set the grid shows; the row is its index in that set.
  updateCellValue(tabId: string, rowIndex: number, column: string, value: unknown, result: GridResult): Promise<void>
  insertRow(tabId: string, values: Record<string, unknown>, result: GridResult): Promise<void>
  changePage(tabId: string, page: number): Promise<void>
  goToLastPage(tabId: string): Promise<void>
  generateTableQuery(connectionId: string, tableName: string, kind: string, catalog: string | null, schema: string | null): Promise<void>
  connection(id: string | null | undefined): GridConnection | undefined
  isConnected(id: string): boolean
  connect(id: string): Promise<void>
  openEditConnectionModal(id: string): void
  editTable(tab: GridTab): void
  openAiSqlEditor(connectionId: string, database: string | null, schema: string | null): void
  openReconnectModal(tab: GridTab): void
}

export const gridHostKey: InjectionKey<GridHost> = Symbol('gridHost')

let fallback: (() => GridHost) | null = null

// The window registers how to build the store-backed host once its stores exist.
export function setDefaultGridHost(make: () => GridHost) {
  fallback = make
}

export function useGridHost(): GridHost {
  const provided = inject(gridHostKey, null)
  if (provided) return provided
  if (!fallback) throw new Error('No grid host: the window has not set up its stores')
  return fallback()
}
