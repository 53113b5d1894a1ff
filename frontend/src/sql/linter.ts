// Schema linter: warns on tables and columns the listing does not know.
import { extractTableAliases, extractTableNames, isTableLike, type SchemaObject } from './scanners'
import { tokenizeSql, type SqlToken } from './tokenizer'
import { LINTER_KEYWORDS } from './wordLists'

export interface LintWarning {
  severity: 'warning'
  message: string
  source: 'SQL Schema Linter'
  startLineNumber: number
  startColumn: number
  endLineNumber: number
  endColumn: number
}

const NUMBER = /^(?:\d+(?:e\d+)?|0x[0-9a-f]+|0o[0-7]+|0b[01]+)$/i
const TABLE_KEYWORDS = new Set(['FROM', 'JOIN', 'UPDATE', 'INTO'])

function warning(token: SqlToken, message: string): LintWarning {
  return {
    severity: 'warning',
    message,
    source: 'SQL Schema Linter',
    startLineNumber: token.line,
    startColumn: token.startColumn,
    endLineNumber: token.line,
    endColumn: token.endColumn,
  }
}

const hasColumns = (entry: SchemaObject | undefined): entry is SchemaObject & { columns: { name: string }[] } =>
  !!entry && Array.isArray(entry.columns) && entry.columns.length > 0
const hasColumn = (entry: SchemaObject, name: string) =>
  (entry.columns ?? []).some((c) => c.name.toLowerCase() === name.toLowerCase())

export function SqlSchemaLinter(text: string, schema: SchemaObject[] | null | undefined): LintWarning[] {
  if (!schema || schema.length === 0) return []
  const tokens = tokenizeSql(text)
  const tableNames = extractTableNames(text)
  const aliases = extractTableAliases(text)
  const tables = new Map<string, SchemaObject>()
  for (const entry of schema) if (isTableLike(entry)) tables.set(entry.name.toLowerCase(), entry)

  const tableWarnings: LintWarning[] = []
  const columnWarnings: LintWarning[] = []
  for (let i = 0; i < tokens.length; i++) {
    const t = tokens[i]
    const prev = tokens[i - 1]
    if (t.kind === 'word' && prev?.kind === 'word' && TABLE_KEYWORDS.has(prev.text.toUpperCase()) && !tables.has(t.text.toLowerCase())) {
      tableWarnings.push(warning(t, `Bảng hoặc View '${t.text}' không tồn tại trong database schema hiện tại.`))
    }
  }

  const referenced = tableNames.map((n) => tables.get(n)).filter(hasColumns)
  for (let i = 0; i < tokens.length; i++) {
    const a = tokens[i]
    if (a.kind !== 'word') continue
    const dot = tokens[i + 1]
    const b = tokens[i + 2]
    if (dot?.kind === 'dot' && b?.kind === 'word') {
      const lower = a.text.toLowerCase()
      const entry = tables.get(aliases.get(lower) ?? lower)
      if (hasColumns(entry) && !hasColumn(entry, b.text)) {
        columnWarnings.push(warning(b, `Cột '${b.text}' không tồn tại trong bảng '${entry.name}'.`))
      }
      continue
    }
    if (tokens[i - 1]?.kind === 'dot') continue
    const lower = a.text.toLowerCase()
    if (LINTER_KEYWORDS.has(a.text.toUpperCase()) || NUMBER.test(a.text) || aliases.has(lower) || tableNames.includes(lower)) continue
    if (tableNames.length === 0 || referenced.length === 0) continue
    if (!referenced.some((entry) => hasColumn(entry, a.text))) {
      columnWarnings.push(warning(a, `Cột '${a.text}' không tìm thấy trong bất kỳ bảng nào đang được tham chiếu.`))
    }
  }
  return [...tableWarnings, ...columnWarnings]
}
