// Identifier quoting per database kind: the closing character inside a name
// is doubled, so any name stays one identifier.
export function quoteIdentifierFor(dbType: string | undefined, name: string | null | undefined): string {
  if (!name) return ''
  if (dbType === 'mySQL') return '`' + name.replace(/`/g, '``') + '`'
  if (dbType === 'sqlServer') return '[' + name.replace(/]/g, ']]') + ']'
  return '"' + name.replace(/"/g, '""') + '"'
}

export function qualifiedNameFor(
  dbType: string | undefined,
  name: string,
  database?: string | null,
  schema?: string | null,
): string {
  const parts: string[] = []
  if (database) parts.push(quoteIdentifierFor(dbType, database))
  if (schema) parts.push(quoteIdentifierFor(dbType, schema))
  parts.push(quoteIdentifierFor(dbType, name))
  return parts.join('.')
}

// The statement that reads one page of a table. SQL Server has no LIMIT and
// MongoDB reads a collection by "{collection} {filter}".
export function pageQueryFor(dbType: string | undefined, qualifiedName: string, rawName: string, pageSize: number, offset: number): string {
  if (dbType === 'sqlServer') return `SELECT * FROM ${qualifiedName} ORDER BY (SELECT NULL) OFFSET ${offset} ROWS FETCH NEXT ${pageSize} ROWS ONLY`
  if (dbType === 'mongoDB') return `${rawName} {}`
  return `SELECT * FROM ${qualifiedName} LIMIT ${pageSize} OFFSET ${offset}`
}

export function countQueryFor(dbType: string | undefined, qualifiedName: string, rawName: string): string {
  if (dbType === 'mongoDB') return `${rawName} {}`
  return `SELECT COUNT(*) as total FROM ${qualifiedName}`
}
