// What the completion offers at a cursor, independent of the editor: the
// editor glue maps the kinds and sets the range (the word before the cursor).
import { extractTableAliases, extractTableNames, isTableLike, type SchemaObject } from './scanners'
import { SqlSnippetLibrary, toSnippet, type SnippetDialect } from './snippets'
import { SQL_DATA_TYPES, SQL_FUNCTIONS, SQL_KEYWORDS } from './wordLists'

export type CompletionKind = 'keyword' | 'function' | 'typeParameter' | 'struct' | 'interface' | 'module' | 'field' | 'snippet'

export interface CompletionItem {
  label: string
  kind: CompletionKind
  insertText: string
  insertAsSnippet?: boolean
  detail?: string
  sortText?: string
  documentation?: string
}

export interface CompletionRequest {
  text: string // the whole document
  lineBeforeCursor: string // the cursor's line up to the cursor
  textBeforeCursor?: string // the document up to the cursor; the whole text when absent
  schema: SchemaObject[]
  dialect: string
}

const MEMBER = /([A-Za-z0-9_`]+)\.$/
const JOIN_CONTEXT = /\bJOIN\s+[A-Z0-9_`]+\s+(?:AS\s+[A-Z0-9_`]+\s+)?ON\s*$/
const BLANK_ON = /\sON$/
const SMART_JOIN = /JOIN\s+`?(\w+)`?\s*(?:AS\s+)?`?(\w*)`?\s+ON\s*$/i

function firstTable(schema: SchemaObject[], name: string): SchemaObject | undefined {
  return schema.find((e) => isTableLike(e) && e.name.toLowerCase() === name)
}

function memberCompletions(req: CompletionRequest): CompletionItem[] {
  const m = MEMBER.exec(req.lineBeforeCursor)
  if (!m) return []
  const run = m[1].replace(/`/g, '').toLowerCase()
  if (!run) return []
  const table = extractTableAliases(req.text).get(run) ?? run
  const entry = firstTable(req.schema, table)
  return (entry?.columns ?? []).map((col) => ({ label: col.name, kind: 'field', detail: col.dataType, insertText: col.name }))
}

// The statement the cursor is in, up to the cursor: a condition may only name
// tables that this statement has brought in before the ON.
function statementBeforeCursor(req: CompletionRequest): string {
  const before = req.textBeforeCursor ?? req.text
  return before.slice(before.lastIndexOf(';') + 1)
}

export function smartJoinConditions(req: CompletionRequest): CompletionItem[] {
  const m = SMART_JOIN.exec(req.lineBeforeCursor)
  if (!m) return []
  const joined = m[1].toLowerCase()
  const joinedAlias = m[2] ? m[2] : m[1]
  const hasJoinedAlias = !!m[2]
  const scope = statementBeforeCursor(req)
  const others = extractTableNames(scope).filter((t) => t !== joined)
  const aliases = extractTableAliases(scope)
  // Accepting a suggestion replaces the word before the cursor: when that is
  // the ON itself, the suggestion writes it again.
  const typedOn = /on$/i.test(req.lineBeforeCursor) ? req.lineBeforeCursor.slice(-2) + ' ' : ''
  const byName = (name: string) => req.schema.find((e) => e.name.toLowerCase() === name)
  const joinedEntry = byName(joined)
  if (!joinedEntry?.columns?.length) return []
  const items: CompletionItem[] = []
  for (const other of others) {
    const entry = byName(other)
    if (!entry?.columns?.length) continue
    let otherAlias: string | null = null
    for (const [alias, table] of aliases) {
      if (table === other) {
        otherAlias = alias
        break
      }
    }
    const ta = otherAlias ?? other
    for (const xc of joinedEntry.columns) {
      const x = xc.name.toLowerCase()
      for (const yc of entry.columns) {
        const y = yc.name.toLowerCase()
        const matches =
          (x === y && x !== 'id') ||
          (x === other + '_id' && y === 'id') ||
          (y === joined + '_id' && x === 'id') ||
          (otherAlias !== null && x === otherAlias + '_id' && y === 'id') ||
          (hasJoinedAlias && y === joinedAlias.toLowerCase() + '_id' && x === 'id')
        if (!matches) continue
        const condition = `${joinedAlias}.${xc.name} = ${ta}.${yc.name}`
        items.push({
          label: 'ON ' + condition,
          kind: 'snippet',
          detail: 'Smart JOIN condition',
          insertText: typedOn + condition,
          sortText: '0_join_' + condition,
        })
      }
    }
  }
  return items
}

function snippetDocumentation(dialect: string, category: string, code: string, example: string): string {
  return [`Dialect: ${dialect}`, `Category: ${category}`, '', 'Cú pháp:', '```sql', code, '```', '', 'Ví dụ:', '```sql', example, '```'].join('\n')
}

function generalList(req: CompletionRequest): CompletionItem[] {
  const items: CompletionItem[] = []
  for (const w of SQL_KEYWORDS) items.push({ label: w, kind: 'keyword', insertText: w, sortText: '1_' + w })
  for (const f of SQL_FUNCTIONS) {
    items.push({ label: f, kind: 'function', detail: 'function', insertText: f + '($0)', insertAsSnippet: true, sortText: '2_' + f })
  }
  for (const t of SQL_DATA_TYPES) items.push({ label: t, kind: 'typeParameter', detail: 'data type', insertText: t, sortText: '3_' + t })
  for (const e of req.schema) {
    if (isTableLike(e)) {
      items.push({ label: e.name, kind: e.objectType === 'view' ? 'interface' : 'struct', detail: e.objectType, insertText: e.name, sortText: '4_' + e.name })
    } else if (e.objectType === 'procedure' || e.objectType === 'function') {
      items.push({ label: e.name, kind: 'module', detail: e.objectType, insertText: e.name, sortText: '5_' + e.name })
    }
  }
  const inUse = [...extractTableNames(req.text), ...extractTableAliases(req.text).values()]
  const offered = new Set<string>()
  for (const table of inUse) {
    const entry = firstTable(req.schema, table)
    for (const col of entry?.columns ?? []) {
      if (offered.has(col.name)) continue
      offered.add(col.name)
      items.push({ label: col.name, kind: 'field', detail: `${entry!.name} · ${col.dataType}`, insertText: col.name, sortText: '0_' + col.name })
    }
  }
  for (const s of SqlSnippetLibrary) {
    const d = s.dialects[req.dialect as SnippetDialect]
    if (!d) continue
    items.push({
      label: 'snippet: ' + s.name,
      kind: 'snippet',
      detail: '[SQL Help] ' + s.description,
      insertText: toSnippet(d.code),
      insertAsSnippet: true,
      sortText: '9_' + s.name,
      documentation: snippetDocumentation(req.dialect, s.category, d.code, d.example),
    })
  }
  return items
}

export function computeCompletions(req: CompletionRequest): CompletionItem[] {
  if (req.lineBeforeCursor.endsWith('.')) return memberCompletions(req)
  const upper = req.lineBeforeCursor.toUpperCase()
  if (JOIN_CONTEXT.test(upper) || BLANK_ON.test(upper)) {
    const conditions = smartJoinConditions(req)
    if (conditions.length > 0) return conditions
  }
  return generalList(req)
}
