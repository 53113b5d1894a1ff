import { expect, it } from 'vitest'
import { formatDuration } from './duration'

it.each([
  [undefined, ''],
  [0, '0 ms'],
  [999, '999 ms'],
  [1000, '1.00 s'],
  [5230, '5.23 s'],
  [60000, '1m 0.0s'],
  [61500, '1m 1.5s'],
  [3723400, '62m 3.4s'],
])('formatDuration(%s) = %j', (ms, text) => {
  expect(formatDuration(ms)).toBe(text)
})
