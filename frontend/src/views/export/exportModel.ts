// The export wizard's request as the window's address carries it, and the
// save dialog's filter and default name.

export type ExportFormat = 'csv' | 'excel' | 'sql'

export interface ExportRequest {
  connectionId: string
  sourceType: string
  sourceName: string
  catalog: string | null
  schema: string | null
  query: string
  isCurrent: boolean
  sourceTables: string[]
}

function decodeOnce(text: string): string {
  try {
    return decodeURIComponent(text)
  } catch {
    return text
  }
}

// The raw value of a query key, still percent-encoded.
function rawValue(search: string, key: string): string | null {
  for (const pair of search.replace(/^\?/, '').split('&')) {
    const eq = pair.indexOf('=')
    const name = eq < 0 ? pair : pair.slice(0, eq)
    if (decodeOnce(name) === key) return eq < 0 ? '' : pair.slice(eq + 1)
  }
  return null
}

// The table names are each percent-encoded and joined by ",", so the raw
// value is split before decoding: a name holding a comma stays one name.
export function splitSourceTables(raw: string | null): string[] {
  if (!raw) return []
  return raw.split(',').map(decodeOnce).filter((name) => name !== '')
}

export function parseExportRequest(search: string): ExportRequest {
  const params = new URLSearchParams(search)
  const text = (key: string) => params.get(key)
  return {
    connectionId: text('connectionId') ?? '',
    sourceType: text('sourceType') ?? '',
    sourceName: text('sourceName') ?? '',
    catalog: text('catalog') ?? null,
    schema: text('schema') ?? null,
    query: text('query') ?? '',
    isCurrent: text('isCurrent') === 'true',
    sourceTables: splitSourceTables(rawValue(search, 'sourceTables')),
  }
}

export const FORMAT_EXTENSIONS: Record<ExportFormat, string> = { csv: 'csv', excel: 'xlsx', sql: 'sql' }

export function saveDialogOptions(format: ExportFormat, sourceName: string) {
  const extension = FORMAT_EXTENSIONS[format]
  return {
    filters: [{ name: format.toUpperCase(), extensions: [extension] }],
    defaultPath: `${sourceName || 'export'}.${extension}`,
  }
}

export function tableCountText(n: number): string {
  return `${n} table${n === 1 ? '' : 's'}`
}
