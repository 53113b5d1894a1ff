// Labels of the history views: snapshot stamps ("%Y%m%d_%H%M%S", local time),
// relative ages, the object a snapshot tab id stands for, and the ordering
// and search of the executed queries.
import type { QueryHistoryEntry } from '../../types/records'

const STAMP = /^(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})$/

// "20261215_143005" → "2026-12-15 14:30"; any other text as it is.
export function shortStamp(stamp: string | null | undefined): string {
  if (!stamp) return ''
  if (stamp.length !== 15) return stamp
  return `${stamp.slice(0, 4)}-${stamp.slice(4, 6)}-${stamp.slice(6, 8)} ${stamp.slice(9, 11)}:${stamp.slice(11, 13)}`
}

// The stamp as a local time, or null when it is not a stamp.
export function stampAsDate(stamp: string): Date | null {
  const m = STAMP.exec(stamp)
  if (!m) return null
  const [, y, mo, d, h, mi, s] = m.map(Number)
  const date = new Date(y, mo - 1, d, h, mi, s)
  return Number.isNaN(date.getTime()) ? null : date
}

const two = (n: number) => String(n).padStart(2, '0')

export function timeOfDay(date: Date): string {
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`
}

// The time of day of a date text (an ISO time from the history), or '' when it does not read as a date.
export function timeOfDayText(text: string | null | undefined): string {
  if (!text) return ''
  const date = new Date(text)
  return Number.isNaN(date.getTime()) ? '' : timeOfDay(date)
}

export function localDateTimeText(text: string | null | undefined): string {
  if (!text) return ''
  const date = new Date(text)
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleString()
}

// How long ago a snapshot was taken, by whole seconds from its stamp to now.
export function relativeTime(stamp: string, now: Date = new Date()): string {
  const date = stampAsDate(stamp)
  if (!date) return stamp
  const s = Math.floor((now.getTime() - date.getTime()) / 1000)
  if (s < 60) return 'Just now'
  if (s < 3600) return `${Math.floor(s / 60)} min ago`
  if (s < 86400) return `${Math.floor(s / 3600)}h ago`
  if (s < 172800) return 'Yesterday'
  if (s < 2592000) return `${Math.floor(s / 86400)} days ago`
  return date.toLocaleDateString()
}

export function snapshotTimeOfDay(stamp: string): string {
  const date = stampAsDate(stamp)
  return date ? timeOfDay(date) : stamp
}

export function snapshotFullTime(stamp: string): string {
  const date = stampAsDate(stamp)
  return date ? date.toLocaleString() : stamp
}

export type SnapshotObject =
  | { kind: 'routine'; name: string }
  | { kind: 'view'; name: string }
  | { kind: 'script' }

// What a snapshot's tab id stands for. Editor tab ids are "routine-{connectionId}-{name}"
// and "view-{connectionId}-{name}": the name is all that follows the connection's
// prefix, so names that contain "-" stay whole.
export function snapshotObject(tabId: string, connectionId: string): SnapshotObject {
  for (const kind of ['routine', 'view'] as const) {
    const prefix = `${kind}-${connectionId}-`
    if (connectionId && tabId.startsWith(prefix) && tabId.length > prefix.length) {
      return { kind, name: tabId.slice(prefix.length) }
    }
    if (tabId.startsWith(`${kind}-`)) {
      // An id of another connection's form: fall back to the text after its last "-".
      return { kind, name: tabId.slice(tabId.lastIndexOf('-') + 1) }
    }
  }
  return { kind: 'script' }
}

export function objectLabel(tabId: string, connectionId = ''): string {
  const object = snapshotObject(tabId, connectionId)
  if (object.kind === 'routine') return `Routine: ${object.name}`
  if (object.kind === 'view') return `View: ${object.name}`
  if (tabId.startsWith('query-')) return 'Ad-hoc Query'
  return tabId
}

function timeOf(entry: QueryHistoryEntry): number {
  const t = new Date(entry.timestamp).getTime()
  return Number.isNaN(t) ? -Infinity : t
}

// Newest first; an entry whose time does not read as a date counts as the oldest.
export function sortNewestFirst(entries: QueryHistoryEntry[]): QueryHistoryEntry[] {
  return [...entries].sort((a, b) => {
    const ta = timeOf(a)
    const tb = timeOf(b)
    if (ta === tb) return 0
    return ta < tb ? 1 : -1
  })
}

// The search matches the query text and the connection id, not the connection's name.
export function searchHistory(entries: QueryHistoryEntry[], search: string): QueryHistoryEntry[] {
  const needle = search.toLowerCase()
  if (!needle) return entries
  return entries.filter(
    (e) => (e.query ?? '').toLowerCase().includes(needle) || (e.connectionId ?? '').toLowerCase().includes(needle),
  )
}

// A tab's own runs, newest first (the history is kept oldest first).
export function runsOfTab(entries: QueryHistoryEntry[], tabId: string): QueryHistoryEntry[] {
  return entries.filter((e) => e.scriptId === tabId).reverse()
}

export function rowsLabel(entry: QueryHistoryEntry, failed: string): string {
  return entry.status === 'success' ? `${entry.affectedRows ?? 0} rows` : failed
}

// A summary matches the object the route asks for; an absent or empty value counts as none.
export function sameContext(a: string | null | undefined, b: string | null | undefined): boolean {
  return (a || null) === (b || null)
}
