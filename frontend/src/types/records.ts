// The core's records as the pages send and read them (camelCase JSON keys).
// Only the fields the pages touch are typed; the core ignores unknown keys.

export type DbType = 'mySQL' | 'postgreSQL' | 'sqlServer' | 'sqlite' | 'oracle' | 'mongoDB'

export const DB_TYPES: readonly DbType[] = ['mySQL', 'postgreSQL', 'sqlServer', 'sqlite', 'oracle', 'mongoDB']

// A saved connection. `host` is the database file's path for SQLite.
export interface ConnectionConfig {
  id: string
  name: string
  dbType: DbType
  host: string
  port: number
  user: string | null
  password: string | null
  database: string | null
  sslMode?: string | null
  serverVersion?: string | null
  group: string | null
  environment: string | null
}

// Answer of `connect` and `test_connection`.
export interface ConnectResult {
  serverVersion: string
}

export interface ColumnInfo {
  name: string
  dataType: string
}

// One object of a schema listing; `objectType` is "table", "view",
// "procedure", "function" or "collection".
export interface DbObject {
  name: string
  objectType: string
  schema: string | null
  catalog: string | null
  description: string | null
  parent: string | null
  columns: ColumnInfo[] | null
}

// A cell as the bridge hands it over: integers beyond 2^53 arrive exactly
// (as bigint or text, see the bridge), JSON values as objects.
export type CellValue = string | number | bigint | boolean | null | Record<string, unknown> | unknown[]

export interface QueryResult {
  columns: string[]
  columnTypes: string[]
  rows: Record<string, CellValue>[]
  affectedRows: number
  executionTimeMs: number
  primaryKeys: string[]
  tableName: string | null
  // Notes about the statement for the tab's messages; absent when there are none.
  messages?: string[]
}

export interface RowEditResult {
  affectedRows: number
  query: string
}

export interface TableColumn {
  name: string
  dataType: string
  isNullable: boolean
  isPrimaryKey: boolean
  isAutoIncrement: boolean
  defaultValue: string | null
  comment: string | null
  length: string | null
  collation: string | null
  // The loaded column's name, so that a changed name is sent as a rename.
  originalName?: string | null
  // "VIRTUAL" or "STORED" for a column whose value the server computes; absent otherwise.
  generated?: string | null
}

export interface TableDefinition {
  name: string
  columns: TableColumn[]
  catalog: string | null
  schema: string | null
  comment: string | null
  collation: string | null
}

export interface TableIndex {
  name: string
  indexType: string
  method: string
  columns: string[]
}

export interface TableForeignKey {
  name: string
  columns: string[]
  referencedTable: string
  referencedColumns: string[]
  onUpdate: string
  onDelete: string
}

export interface TableIndexInfo {
  indexes: TableIndex[]
  foreignKeys: TableForeignKey[]
}

export interface ViewDefinition {
  name: string
  definition: string
  catalog: string | null
  schema: string | null
}

export interface RoutineDefinition {
  name: string
  routineType: string
  definition: string
  catalog: string | null
  schema: string | null
}

export interface ScriptInfo {
  name: string
  path: string
  database: string | null
  schema: string | null
  createdAt: string
  modifiedAt: string
}

export interface AiSqlResult {
  sql: string
  tokensIn: number
  tokensOut: number
  timeMs: number
  model: string
  tableCount: number
}

// Every key is written; an absent value is null.
export interface AppSettings {
  appDataPath: string | null
  schemaCacheTtl: number | null
  aiMode: string | null
  ollamaUrl: string | null
  ollamaModel: string | null
  cloudProvider: string | null
  cloudApiKey: string | null
  cloudModel: string | null
  cloudBaseUrl: string | null
  aiExcludePatterns: string | null
  oracleLibDir: string | null
  historyMaxTotal: number | null
  historyMaxPerConnection: number | null
  historyMaxLifetimeDays: number | null
  historyMaxLifetimeHours: number | null
  historyMaxLifetimeMinutes: number | null
  enableHistoryRetentionTotal: boolean | null
  enableHistoryRetentionPerConnection: boolean | null
  enableHistoryRetentionLifetime: boolean | null
}

export interface ExportConfig {
  connectionId: string
  sourceType: string
  sourceName: string | null
  catalog: string | null
  schema: string | null
  query: string | null
  data: QueryResult | null
  outputFormat: 'excel' | 'csv' | 'sql' | string
  outputPath: string
  columns: string[] | null
  sourceTables: string[] | null
}

export interface ImportConfig {
  connectionId: string
  filePath: string
  targetTable: string
  catalog: string | null
  schema: string | null
  columnMappings: Record<string, string>
  columnTypes: Record<string, string>
  sheetName: string | null
  hasHeader: boolean
  delimiter: string | null
}

export interface SheetMapping {
  sheetName: string
  targetTable: string
}

export interface MultiSheetImportConfig {
  connectionId: string
  filePath: string
  catalog: string | null
  schema: string | null
  sheetMappings: SheetMapping[]
  hasHeader: boolean
}

export interface FilePreview {
  columns: string[]
  rows: string[][]
  sheets: string[] | null
}

export interface ImportProgress {
  total: number
  current: number
  successCount: number
  errorCount: number
  isFinished: boolean
  message: string
  logs: string[]
}

export interface QueryHistoryEntry {
  id: string
  query: string
  timestamp: string
  connectionId: string
  durationMs: number
  status: 'success' | 'error' | string
  affectedRows: number
  scriptId: string | null
  errorMessage: string | null
}

export interface TabState {
  id: string
  title: string
  tabType: string
  connectionId: string
  content?: string | null
  filePath?: string | null
  metadata?: unknown
  cursorPosition?: unknown
}

export interface SessionState {
  tabs: TabState[]
  activeTabId?: string | null
}

export interface SnapshotInfo {
  timestamp: string
  path: string
}

export interface SnapshotSummary {
  tabId: string
  connectionId: string
  database: string | null
  schema: string | null
  snapshotCount: number
  lastSnapshot: string | null
}
