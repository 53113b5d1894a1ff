import { expect, it } from 'vitest'
import { clampRetention } from './session'

it.each([
  ['historyMaxTotal', 5, 10],
  ['historyMaxTotal', '150', 150],
  ['historyMaxTotal', 12.7, 12],
  ['historyMaxPerConnection', 0, 1],
  ['historyMaxLifetimeHours', 30, 23],
  ['historyMaxLifetimeMinutes', -1, 0],
  ['snapshotRetentionLimit', 150, 100],
  ['snapshotRetentionLimit', 0, 5],
  ['snapshotRetentionDays', 0, 1],
  ['snapshotRetentionDays', 400, 365],
  ['historyMaxTotal', '', null],
  ['historyMaxTotal', 'abc', null],
  ['historyMaxTotal', null, null],
])('%s typed as %j is written as %j', (key, typed, written) => {
  expect(clampRetention(key, typed)).toBe(written)
})
