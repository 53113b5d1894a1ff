import { describe, expect, it } from 'vitest'
import type { QueryHistoryEntry } from '../../types/records'
import {
  objectLabel,
  relativeTime,
  runsOfTab,
  searchHistory,
  shortStamp,
  snapshotObject,
  snapshotTimeOfDay,
  sortNewestFirst,
} from './historyLabels'

describe('snapshot stamps', () => {
  it.each([
    ['20261215_143005', '2026-12-15 14:30'],
    ['20260101_000000', '2026-01-01 00:00'],
    ['notes.txt', 'notes.txt'],
    ['', ''],
    [null, ''],
  ])('short stamp of %s is %s', (stamp, label) => expect(shortStamp(stamp)).toBe(label))

  it('shows a name that is not a stamp as it is, as time and as age', () => {
    expect(snapshotTimeOfDay('backup')).toBe('backup')
    expect(relativeTime('backup')).toBe('backup')
    expect(snapshotTimeOfDay('20261215_090807')).toBe('09:08:07')
  })

  const now = new Date(2026, 11, 15, 12, 0, 0)
  it.each([
    ['20261215_115931', 'Just now'],
    ['20261215_115900', '1 min ago'],
    ['20261215_110001', '59 min ago'],
    ['20261215_110000', '1h ago'],
    ['20261214_120001', '23h ago'],
    ['20261214_120000', 'Yesterday'],
    ['20261213_120001', 'Yesterday'],
    ['20261213_120000', '2 days ago'],
    ['20261115_120001', '29 days ago'],
    ['20261115_120000', new Date(2026, 10, 15, 12, 0, 0).toLocaleDateString()],
  ])('a snapshot of %s is %s', (stamp, label) => expect(relativeTime(stamp, now)).toBe(label))
})

describe('object of a snapshot tab id', () => {
  it.each([
    ['routine-c1-calc-total', 'c1', 'Routine: calc-total', { kind: 'routine', name: 'calc-total' }],
    ['view-c1-v-active', 'c1', 'View: v-active', { kind: 'view', name: 'v-active' }],
    ['routine-other-a-b', 'c1', 'Routine: b', { kind: 'routine', name: 'b' }],
    ['query-c1-1700000', 'c1', 'Ad-hoc Query', { kind: 'script' }],
    ['k3j2h1', 'c1', 'k3j2h1', { kind: 'script' }],
  ])('%s of %s', (tabId, connectionId, label, object) => {
    expect(objectLabel(tabId, connectionId)).toBe(label)
    expect(snapshotObject(tabId, connectionId)).toEqual(object)
  })
})

describe('executed queries', () => {
  const entry = (id: string, timestamp: string, query = 'select 1', connectionId = 'c1', scriptId = 't1') =>
    ({ id, query, timestamp, connectionId, durationMs: 1, status: 'success', affectedRows: 0, scriptId, errorMessage: null }) as QueryHistoryEntry

  it('sorts newest first and puts unreadable times last', () => {
    const sorted = sortNewestFirst([
      entry('a', '2026-12-15T10:00:00Z'),
      entry('bad', 'yesterday-ish'),
      entry('c', '2026-12-15T12:00:00Z'),
      entry('b', '2026-12-15T11:00:00Z'),
    ])
    expect(sorted.map((e) => e.id)).toEqual(['c', 'b', 'a', 'bad'])
  })

  it('searches the query text and the connection id, case blind', () => {
    const all = [entry('a', 't', 'SELECT * FROM Orders', 'pg1'), entry('b', 't', 'delete from x', 'MyConn')]
    expect(searchHistory(all, 'orders').map((e) => e.id)).toEqual(['a'])
    expect(searchHistory(all, 'myconn').map((e) => e.id)).toEqual(['b'])
    expect(searchHistory(all, 'Production DB').map((e) => e.id)).toEqual([])
    expect(searchHistory(all, '').map((e) => e.id)).toEqual(['a', 'b'])
  })

  it("keeps a tab's own runs, newest first", () => {
    const all = [entry('1', 't', 'q', 'c', 'tab'), entry('2', 't', 'q', 'c', 'other'), entry('3', 't', 'q', 'c', 'tab')]
    expect(runsOfTab(all, 'tab').map((e) => e.id)).toEqual(['3', '1'])
  })
})
