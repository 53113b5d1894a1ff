// The table designer's rules as plain functions: the offered types and their
// default lengths, a committed type, new rows, the snapshot that decides the
// dirty flag, and the definition sent to the core (each loaded row carries the
// name it was loaded with, so a changed name is a rename).
import type { TableColumn, TableDefinition } from '../../types/records'

export const DESIGNER_TYPES = [
  'INT', 'BIGINT', 'VARCHAR', 'TEXT', 'BOOLEAN', 'TIMESTAMP', 'DATE', 'CHAR',
  'DECIMAL', 'FLOAT', 'DOUBLE', 'JSON', 'BLOB', 'SERIAL', 'BIGSERIAL',
]

export interface DesignerRow extends TableColumn {
  _isNew?: boolean
  _isDirty?: boolean
  showTypeMenu?: boolean
}

export interface DesignState {
  name: string
  catalog?: string | null
  schema?: string | null
  columns: DesignerRow[]
}

export function defaultLength(type: string): string | null {
  const upper = type.toUpperCase()
  if (upper === 'VARCHAR' || upper === 'CHAR') return '255'
  if (upper === 'DECIMAL') return '10,2'
  return null
}

// A committed type sets the row's length to the type's default; a serial type
// is also the key and counts itself. The typed text stays as typed.
export function commitType(row: DesignerRow): void {
  row.length = defaultLength(row.dataType)
  const upper = row.dataType.toUpperCase()
  if (upper === 'SERIAL' || upper === 'BIGSERIAL') {
    row.isAutoIncrement = true
    row.isPrimaryKey = true
  }
}

export function typeOptions(text: string): string[] {
  const needle = (text ?? '').toLowerCase()
  return DESIGNER_TYPES.filter((t) => t.toLowerCase().includes(needle))
}

export function firstColumn(): DesignerRow {
  return {
    name: 'id', dataType: 'INT', length: null, isNullable: false, isPrimaryKey: true, isAutoIncrement: true,
    defaultValue: null, comment: null, collation: null, _isNew: true,
  }
}

// The row "Add Column" appends, named after the row count it makes.
export function addedColumn(rowCount: number): DesignerRow {
  return {
    name: `column_${rowCount + 1}`, dataType: 'VARCHAR', length: '255', isNullable: true, isPrimaryKey: false,
    isAutoIncrement: false, defaultValue: null, comment: null, collation: null, _isNew: true,
  }
}

function lengthText(length: unknown): string | null {
  if (length === null || length === undefined) return null
  const text = String(length)
  return text === '' ? null : text
}

// Rows of a loaded definition. On the first load the types are shown upper-cased;
// after a save they stay as the server answers them.
export function loadedRows(definition: TableDefinition, upperCaseTypes: boolean): DesignerRow[] {
  return definition.columns.map((c) => ({
    name: c.name,
    dataType: upperCaseTypes ? String(c.dataType ?? '').toUpperCase() : c.dataType,
    length: lengthText(c.length),
    isNullable: !!c.isNullable,
    isPrimaryKey: !!c.isPrimaryKey,
    isAutoIncrement: !!c.isAutoIncrement,
    defaultValue: c.defaultValue ?? null,
    comment: c.comment ?? null,
    collation: c.collation ?? null,
    originalName: c.name,
  }))
}

// The JSON of {name, columns, catalog, schema} that the dirty flag compares;
// an open or closed type list does not count.
export function snapshotOf(state: DesignState): string {
  const columns = state.columns.map((c) => {
    const copy: DesignerRow = { ...c }
    delete copy.showTypeMenu
    return copy
  })
  return JSON.stringify({ name: state.name, columns, catalog: state.catalog, schema: state.schema })
}

export function isDirty(state: DesignState, snapshot: string): boolean {
  return snapshotOf(state) !== snapshot
}

// What create_table, alter_table and generate_table_sql receive. An absent
// catalog or schema is left out; the page-only marks go with the rows and
// the core ignores them.
export function definitionOf(state: DesignState): Record<string, unknown> {
  const definition: Record<string, unknown> = { name: state.name, columns: state.columns, comment: null }
  if (state.catalog) definition.catalog = state.catalog
  if (state.schema) definition.schema = state.schema
  return definition
}

// The old definition of an alter: the parsed snapshot.
export function definitionOfSnapshot(snapshot: string): Record<string, unknown> {
  return definitionOf(JSON.parse(snapshot) as DesignState)
}

const MERGED_FIELDS = [
  'name', 'dataType', 'length', 'isNullable', 'isPrimaryKey', 'isAutoIncrement', 'defaultValue', 'comment', 'collation',
] as const

// After a save that failed part way the server holds some of the changes. The
// rows are set against the definition read again (`reloaded`): a field the user
// left as it was in `base` (the definition the save compared with) takes the
// server's value, a field the user changed keeps the change, and each row
// continues the column that now stands for it, so the next save sends only
// what is still missing.
export function rebasedRows(rows: DesignerRow[], base: DesignState, reloaded: TableDefinition): DesignerRow[] {
  const fresh = loadedRows(reloaded, false)
  const byName = new Map(fresh.map((c) => [c.name, c]))
  const baseByName = new Map(base.columns.map((c) => [c.name, c]))
  const taken = new Set<string>()
  // Loaded rows first: their columns are claimed before a new row looks for its own name.
  const continued = rows.map((row) => {
    const original = row.originalName ?? undefined
    if (!original || !baseByName.has(original)) return undefined
    const column = byName.get(original) ?? byName.get(row.name)
    if (column && !taken.has(column.name)) {
      taken.add(column.name)
      return column
    }
    return undefined
  })
  return rows.map((row, i) => {
    const original = row.originalName ?? undefined
    const baseColumn = original ? baseByName.get(original) : undefined
    const column = continued[i]
    if (baseColumn && column) {
      const merged: DesignerRow = { ...row, originalName: column.name }
      for (const field of MERGED_FIELDS) {
        if (row[field] === baseColumn[field]) (merged as unknown as Record<string, unknown>)[field] = column[field]
      }
      return merged
    }
    // A new row whose column the failed save added is that column now.
    const added = byName.get(row.name)
    if (!baseColumn && added && !taken.has(added.name)) {
      taken.add(added.name)
      return { ...added, showTypeMenu: row.showTypeMenu }
    }
    // A loaded row whose column is gone is new again.
    const copy: DesignerRow = { ...row, _isNew: true }
    delete copy._isDirty
    delete copy.originalName
    return copy
  })
}

// The text columns give up width, down to half of it, when the grid is wider
// than its room: every header stays in view beside the pinned Actions column
// instead of under it. A column the user has sized keeps its width.
export const SHRINKABLE_COLUMNS = ['name', 'default', 'collation', 'comment']
const SMALLEST_SHARE = 0.5

export function fittedWidths(widths: Record<string, number>, room: number, sizedByUser: ReadonlySet<string>): Record<string, number> {
  const fitted = { ...widths }
  if (room <= 0) return fitted
  const flexible = SHRINKABLE_COLUMNS.filter((k) => k in widths && !sizedByUser.has(k))
  const total = Object.values(widths).reduce((n, w) => n + w, 0)
  const wanted = flexible.reduce((n, k) => n + widths[k], 0)
  if (total <= room || wanted === 0) return fitted
  const share = Math.max(SMALLEST_SHARE, (room - (total - wanted)) / wanted)
  for (const k of flexible) fitted[k] = Math.floor(widths[k] * share)
  return fitted
}
