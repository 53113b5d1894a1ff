// Filtering, grouping and describing the saved connections of the sidebar.

// The fields of a saved connection the list reads.
export interface ListedConnection {
  id: string
  name: string
  dbType: string
  host: string
  port: number
  user?: string | null
  serverVersion?: string | null
  group?: string | null
  environment?: string | null
}

export type ViewMode = 'flat' | 'product' | 'environment' | 'dbtype'
export const VIEW_MODES: readonly ViewMode[] = ['flat', 'product', 'environment', 'dbtype']
export const VIEW_MODE_KEY = 'sidebar-view-mode'

export interface ConnectionGroup<C extends ListedConnection = ListedConnection> {
  key: string
  label: string
  connections: C[]
}

export const UNGROUPED = '_ungrouped'

const DB_TYPE_LABELS: Record<string, string> = {
  mySQL: 'MySQL',
  postgreSQL: 'PostgreSQL',
  sqlServer: 'SQL Server',
  sqlite: 'SQLite',
  oracle: 'Oracle',
  mongoDB: 'MongoDB',
}

export function dbTypeLabel(dbType: string): string {
  return DB_TYPE_LABELS[dbType] ?? dbType
}

// The environments every team knows, in the order a release walks through them.
const KNOWN_ENVIRONMENTS = ['dev', 'test', 'staging', 'qa', 'uat', 'beta', 'prod', 'production']

const collator = new Intl.Collator()

// The stored mode, or "flat" when none is stored. Any other stored text is
// kept as it is: it groups like "dbtype" and marks no mode button active.
export function readViewMode(storage: Pick<Storage, 'getItem'> | undefined): string {
  try {
    return storage?.getItem(VIEW_MODE_KEY) || 'flat'
  } catch {
    return 'flat'
  }
}

export function filterConnections<C extends ListedConnection>(connections: readonly C[], filter: string): C[] {
  if (!filter) return [...connections]
  const needle = filter.toLowerCase()
  return connections.filter((c) => c.name.toLowerCase().includes(needle))
}

function groupOf(c: ListedConnection, mode: string): { key: string; label: string } {
  if (mode === 'product') return c.group ? { key: c.group, label: c.group } : { key: UNGROUPED, label: 'Ungrouped' }
  if (mode === 'environment') {
    const env = c.environment
    return env ? { key: env, label: env.charAt(0).toUpperCase() + env.slice(1) } : { key: UNGROUPED, label: 'Ungrouped' }
  }
  return { key: c.dbType, label: dbTypeLabel(c.dbType) }
}

export function groupConnections<C extends ListedConnection>(
  connections: readonly C[],
  filter: string,
  mode: string,
): ConnectionGroup<C>[] {
  const filtered = filterConnections(connections, filter)
  if (mode === 'flat') return [{ key: '_all', label: '', connections: filtered }]
  const groups = new Map<string, ConnectionGroup<C>>()
  for (const c of filtered) {
    const { key, label } = groupOf(c, mode)
    let group = groups.get(key)
    if (!group) groups.set(key, (group = { key, label, connections: [] }))
    group.connections.push(c)
  }
  const known = (key: string) => (mode === 'environment' ? KNOWN_ENVIRONMENTS.indexOf(key) : -1)
  return [...groups.values()].sort((a, b) => {
    if (a.key === UNGROUPED || b.key === UNGROUPED) return Number(a.key === UNGROUPED) - Number(b.key === UNGROUPED)
    const ka = known(a.key)
    const kb = known(b.key)
    if (ka >= 0 || kb >= 0) {
      if (ka < 0) return 1
      if (kb < 0) return -1
      return ka - kb
    }
    return collator.compare(a.label, b.label)
  })
}

export type EnvironmentColor = 'blue' | 'yellow' | 'orange' | 'violet' | 'red' | 'neutral'

export function environmentColor(environment: string | null | undefined): EnvironmentColor {
  switch (environment) {
    case 'dev':
      return 'blue'
    case 'test':
      return 'yellow'
    case 'staging':
    case 'qa':
    case 'uat':
      return 'orange'
    case 'beta':
      return 'violet'
    case 'prod':
    case 'production':
      return 'red'
    default:
      return 'neutral'
  }
}

// The hover text of a connection row, one fact per line.
export function connectionTooltip(c: ListedConnection): string {
  const lines = [c.name]
  if (c.serverVersion) lines.push(`Version: ${c.serverVersion}`)
  lines.push(`Type: ${c.dbType}`)
  if (c.dbType === 'sqlite') lines.push(`Path: ${c.host}`)
  else lines.push(`Host: ${c.host}`, `Port: ${c.port}`, `User: ${c.user ?? ''}`)
  if (c.group) lines.push(`Group: ${c.group}`)
  if (c.environment) lines.push(`Env: ${c.environment}`)
  return lines.join('\n')
}
