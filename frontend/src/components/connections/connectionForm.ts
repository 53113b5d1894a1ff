// The connection dialog's form: the blank form of each kind and the new id.
import type { ConnectionConfig, DbType } from '../../types/records'

export interface ConnectionForm {
  id: string
  name: string
  dbType: DbType
  host: string
  port: number
  user: string
  password: string
  database: string
  group: string
  environment: string
  sslMode?: string | null
  serverVersion?: string | null
}

const KIND_DEFAULTS: Record<DbType, { host: string; port: number; user: string }> = {
  mySQL: { host: '127.0.0.1', port: 3306, user: 'root' },
  postgreSQL: { host: '127.0.0.1', port: 5432, user: 'root' },
  sqlServer: { host: '127.0.0.1', port: 1433, user: 'root' },
  oracle: { host: '127.0.0.1', port: 1521, user: 'system' },
  mongoDB: { host: '127.0.0.1', port: 27017, user: 'root' },
  sqlite: { host: '', port: 3306, user: '' },
}

export function blankForm(type: DbType | null): ConnectionForm {
  const dbType = type ?? 'mySQL'
  return { id: '', name: '', dbType, ...KIND_DEFAULTS[dbType], password: '', database: '', group: '', environment: '' }
}

export function formOf(config: ConnectionConfig): ConnectionForm {
  return {
    ...config,
    user: config.user ?? '',
    password: config.password ?? '',
    database: config.database ?? '',
    group: config.group || '',
    environment: config.environment || '',
  }
}

// A SQL Server connection whose user chose "Trust server certificate" keeps
// this in its sslMode; without it the certificate is validated.
export const TRUST_SERVER_CERTIFICATE = 'trust'

export function trustsServerCertificate(form: ConnectionForm): boolean {
  return form.dbType === 'sqlServer' && form.sslMode === TRUST_SERVER_CERTIFICATE
}

export function withServerCertificateTrust(form: ConnectionForm, trust: boolean): ConnectionForm {
  return { ...form, sslMode: trust ? TRUST_SERVER_CERTIFICATE : null }
}

export function databaseLabel(type: DbType) {
  if (type === 'oracle') return 'Service Name / SID'
  if (type === 'mongoDB') return 'Auth Database (Optional)'
  return 'Database (Default)'
}

// Lower-case letters and digits, never the id of a saved connection (saving
// an equal id would replace that connection).
export function newConnectionId(taken: Iterable<string>): string {
  const used = new Set(taken)
  const alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789'
  for (;;) {
    const bytes = new Uint8Array(12)
    crypto.getRandomValues(bytes)
    const id = Array.from(bytes, (b) => alphabet[b % alphabet.length]).join('')
    if (!used.has(id)) return id
  }
}

// Every distinct non-empty group, sorted by character code.
export function groupSuggestions(connections: ConnectionConfig[]): string[] {
  const groups = new Set(connections.map((c) => c.group).filter((g): g is string => !!g))
  return [...groups].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
}
