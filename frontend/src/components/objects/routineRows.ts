// Reading the rows of a routine listing, whose columns differ by database kind.
type Row = Record<string, unknown>

function firstPresent(row: Row, keys: string[]): unknown {
  for (const k of keys) {
    const v = row[k]
    if (v !== undefined && v !== null) return v
  }
  return undefined
}

export function routineNameOf(row: Row): string {
  const v = firstPresent(row, ['Name', 'name', 'ROUTINE_NAME'])
  return v === undefined ? '' : String(v)
}

export function routineTypeOf(row: Row): string {
  const v = firstPresent(row, ['Type', 'type', 'ROUTINE_TYPE'])
  return v === undefined ? 'PROCEDURE' : String(v)
}

// A time column's valid date shows as the local date and time; anything else as it is.
export function routineCell(column: string, value: unknown): string {
  if (value === undefined || value === null) return ''
  const lower = column.toLowerCase()
  if (['created', 'modified', 'updated'].some((w) => lower.includes(w))) {
    const date = new Date(String(value))
    if (!Number.isNaN(date.getTime())) return date.toLocaleString()
  }
  return typeof value === 'object' ? JSON.stringify(value) : String(value)
}
