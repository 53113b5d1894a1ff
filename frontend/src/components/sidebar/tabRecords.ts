// The tab records the object tree and the table lists open.

export interface OpenedTab {
  id: string
  title: string
  type: string
  connectionId: string
  database?: string
  schema?: string
  metadata?: Record<string, unknown>
  pagination?: { page: number; pageSize: number; total?: number }
}

const part = (text: string | null | undefined) => text ?? ''

// A table's data tab. Its id carries the catalog and schema, so same-named
// tables of two databases or schemas get two tabs.
export function tableDataTab(
  connectionId: string,
  tableName: string,
  catalog: string | null | undefined,
  schema: string | null | undefined,
  pagination?: OpenedTab['pagination'],
): OpenedTab {
  const tab: OpenedTab = {
    id: `table-${connectionId}-${part(catalog)}-${part(schema)}-${tableName}`,
    title: tableName,
    type: 'table_data',
    connectionId,
    database: catalog ?? undefined,
    schema: schema ?? undefined,
    metadata: { tableName, catalog: catalog ?? undefined, schema: schema ?? undefined },
  }
  if (pagination) tab.pagination = pagination
  return tab
}

// The table list of a catalog, a schema or a "Tables" category. A missing
// catalog is written "null" and a missing schema "undefined" in the id, so a
// catalog node and its "Tables" category share one tab.
export function tableListTab(connectionId: string, label: string, catalog: string | null, schema: string | undefined): OpenedTab {
  return {
    id: `table-list-${connectionId}-${String(catalog)}-${String(schema)}`,
    title: `List: ${label}`,
    type: 'table_list',
    connectionId,
    database: catalog ?? undefined,
    schema,
    metadata: { catalog: catalog ?? undefined, schema },
  }
}
