// Cell texts of the table lists.

const KB = 1024
const MB = 1024 * 1024
const DATE_COLUMN = /created|modified|updated/i
// "2024-01-02 03:04:05": WebKit reads only the form with a "T".
const SQL_DATETIME = /^(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2})/

function asNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null
  if (typeof value === 'bigint') return Number(value)
  if (typeof value === 'string' && /^\s*\d+(\.\d+)?\s*$/.test(value)) return Number(value)
  return null
}

function asDate(value: unknown): Date | null {
  if (typeof value !== 'string' || !value.trim()) return null
  const time = Date.parse(value.replace(SQL_DATETIME, '$1T$2'))
  return Number.isNaN(time) ? null : new Date(time)
}

export function formatSize(n: number): string {
  if (n > MB) return `${(n / MB).toFixed(2)} MB`
  if (n > KB) return `${(n / KB).toFixed(2)} KB`
  return `${n} B`
}

export function formatValue(column: string, value: unknown): unknown {
  if (value === null || value === undefined) return ''
  if (column === 'Data Length') {
    const n = asNumber(value)
    return n === null ? value : formatSize(n)
  }
  if (DATE_COLUMN.test(column)) {
    const date = asDate(value)
    if (date) return date.toLocaleString()
  }
  return value
}

// A row count grouped by the user's locale; empty when the server gave none.
export function formatCount(value: unknown): string {
  if (value === null || value === undefined || value === '') return ''
  const n = asNumber(value)
  return n === null ? String(value) : n.toLocaleString()
}
