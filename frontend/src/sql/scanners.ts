// The two text scanners shared by completion, linting and the help panel:
// the tables a text names and the aliases it gives them.

// What the services read of a schema listing entry.
export interface SchemaColumn {
  name: string
  dataType: string
}
export interface SchemaObject {
  name: string
  objectType: string
  schema?: string | null
  catalog?: string | null
  columns?: SchemaColumn[] | null
}

const TABLE_NAME = /(?:FROM|JOIN|STRAIGHT_JOIN|NATURAL\s+JOIN|UPDATE|INTO)\s+`?(\w+)`?/gi
const TABLE_ALIAS = /(?:FROM|JOIN|STRAIGHT_JOIN|NATURAL\s+JOIN)\s+`?(\w+)`?\s+(?:AS\s+)?`?(\w+)`?(?=\s|,|$|ON|WHERE|SET)/gi
const NOT_AN_ALIAS = new Set([
  'ON', 'WHERE', 'SET', 'AND', 'OR', 'NOT', 'LEFT', 'RIGHT', 'INNER', 'OUTER', 'FULL', 'CROSS', 'JOIN', 'GROUP',
  'ORDER', 'HAVING', 'LIMIT', 'UNION', 'SELECT',
])

// Lower-cased table names in order of first appearance.
export function extractTableNames(text: string): string[] {
  const names = new Set<string>()
  for (const m of text.matchAll(TABLE_NAME)) names.add(m[1].toLowerCase())
  return [...names]
}

// Lower-cased alias → lower-cased table; a later alias replaces an earlier.
export function extractTableAliases(text: string): Map<string, string> {
  const aliases = new Map<string, string>()
  for (const m of text.matchAll(TABLE_ALIAS)) {
    if (NOT_AN_ALIAS.has(m[2].toUpperCase())) continue
    aliases.set(m[2].toLowerCase(), m[1].toLowerCase())
  }
  return aliases
}

export function isTableLike(entry: SchemaObject): boolean {
  return entry.objectType === 'table' || entry.objectType === 'view'
}
