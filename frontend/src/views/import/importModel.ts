// The pure rules of the import wizard: source keys, type guesses, safe names
// and the initial mapping of a preview.
import type { FilePreview, QueryResult, TableColumn } from '../../types/records'

export const COLUMN_TYPE_SUGGESTIONS = ['TEXT', 'INTEGER', 'REAL', 'BLOB', 'VARCHAR(255)', 'INT', 'DECIMAL', 'BOOLEAN', 'TIMESTAMP']

// Every character other than ASCII letters, digits and "_" becomes "_".
export function safeColumnName(text: string): string {
  return text.replace(/[^A-Za-z0-9_]/g, '_')
}

// The table proposed for a workbook sheet.
export function sheetTableName(sheet: string): string {
  return safeColumnName(sheet).toLowerCase()
}

export function sourceKey(header: string, position: number, hasHeader: boolean): string {
  return hasHeader ? header : String(position)
}

function isNumericText(cell: string | undefined): boolean {
  if (cell === undefined || cell === '') return true
  const trimmed = cell.trim()
  return trimmed !== '' && Number.isFinite(Number(trimmed))
}

// "INT" for a column headed id whose sample cells are all numbers or empty;
// "TEXT" for everything else, also when the file has no data rows.
export function guessColumnType(header: string, position: number, rows: string[][]): string {
  if (header.toLowerCase() !== 'id' || rows.length === 0) return 'TEXT'
  return rows.every((row) => isNumericText(row[position])) ? 'INT' : 'TEXT'
}

export type TargetColumn = Pick<TableColumn, 'name' | 'dataType' | 'generated'>

// The target column a header names: its namesake in any case.
export function matchingColumn(header: string, targetColumns: TargetColumn[]): TargetColumn | undefined {
  return targetColumns.find((c) => c.name.toLowerCase() === header.toLowerCase())
}

// The columns an import may write: the server computes the generated ones.
export function writableColumns(targetColumns: TargetColumn[]): TargetColumn[] {
  return targetColumns.filter((c) => !c.generated)
}

export interface InitialMapping {
  columnMappings: Record<string, string>
  columnTypes: Record<string, string>
}

// The mapping a freshly loaded preview starts with: an existing table maps
// each column to its namesake (any case) and takes that column's type, except
// a generated namesake, which is not imported; a new table gets safe names
// and guessed types.
export function initialMapping(preview: FilePreview, hasHeader: boolean, targetColumns: TargetColumn[] | null): InitialMapping {
  const columnMappings: Record<string, string> = {}
  const columnTypes: Record<string, string> = {}
  preview.columns.forEach((header, position) => {
    const key = sourceKey(header, position, hasHeader)
    const guess = guessColumnType(header, position, preview.rows)
    if (targetColumns) {
      const match = matchingColumn(header, targetColumns)
      columnMappings[key] = match && !match.generated ? match.name : ''
      columnTypes[key] = match ? match.dataType : guess
    } else {
      columnMappings[key] = safeColumnName(header)
      columnTypes[key] = guess
    }
  })
  return { columnMappings, columnTypes }
}

// The sheet mapping over a workbook's sheets in order, keeping names the user
// already typed.
export function rebuildSheetMapping(sheets: string[], previous: Record<string, string>): Record<string, string> {
  const next: Record<string, string> = {}
  for (const sheet of sheets) next[sheet] = sheet in previous ? previous[sheet] : sheetTableName(sheet)
  return next
}

// The table names of a `get_table_list` answer: each row's "Name", else
// "name", else its first value; empty names dropped.
export function tableNamesOf(result: Pick<QueryResult, 'rows'> | null | undefined): string[] {
  const names: string[] = []
  for (const row of result?.rows ?? []) {
    const value = 'Name' in row ? row.Name : 'name' in row ? row.name : Object.values(row)[0]
    const text = value === null || value === undefined ? '' : String(value)
    if (text) names.push(text)
  }
  return names
}

export function percentOf(current: number, total: number): number {
  return total === 0 ? 0 : Math.round((current / total) * 100)
}

export function filterTableNames(names: string[], search: string): string[] {
  if (!search) return names
  const needle = search.toLowerCase()
  return names.filter((n) => n.toLowerCase().includes(needle))
}

export function isErrorLogLine(line: string): boolean {
  return line.startsWith('Row') || line.startsWith('Failed') || line.startsWith('Fatal')
}
