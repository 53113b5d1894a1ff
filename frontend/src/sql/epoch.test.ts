import { describe, expect, it } from 'vitest'
import { convertExpression, isEpochColumn } from './epoch'

describe('isEpochColumn', () => {
  it.each([
    [{ name: 'created_at', dataType: 'bigint' }, true],
    [{ name: 'created_at', dataType: 'timestamp with time zone' }, false],
    [{ name: 'updated', dataType: 'int', comment: 'Unix seconds' }, true],
    [{ name: 'login_millis', dataType: 'bigint' }, true],
    [{ name: 'birth_date', dataType: 'date' }, false],
    [{ name: 'amount', dataType: 'int' }, false],
  ])('%j', (col, expected) => {
    expect(isEpochColumn(col)).toBe(expected)
  })
})

describe('convertExpression', () => {
  const secs = { name: 'created_at', dataType: 'bigint' }
  const ms = { name: 'ts_ms', dataType: 'bigint' }
  it.each([
    ['postgreSQL', secs, 'TO_TIMESTAMP(${1:created_at})'],
    ['postgreSQL', ms, 'TO_TIMESTAMP(${1:ts_ms} / 1000.0)'],
    ['mySQL', { ...secs, comment: 'millis since epoch' }, 'FROM_UNIXTIME(${1:created_at} / 1000)'],
    ['sqlite', secs, "DATETIME(${1:created_at}, 'unixepoch')"],
    ['sqlServer', ms, "DATEADD(millisecond, ${1:ts_ms}, '1970-01-01')"],
    ['oracle', ms, "TO_TIMESTAMP('1970-01-01 00:00:00','YYYY-MM-DD HH24:MI:SS') + NUMTODSINTERVAL(${1:ts_ms} / 1000, 'SECOND')"],
    ['oracle', secs, "TO_TIMESTAMP('1970-01-01 00:00:00','YYYY-MM-DD HH24:MI:SS') + NUMTODSINTERVAL(${1:created_at}, 'SECOND')"],
    ['mongoDB', secs, '{\n  \\$toDate: "\\$created_at"\n\\}'],
    ['other', secs, '${1:created_at}'],
    ['postgreSQL', { name: 'we}ird$stamp', dataType: 'int' }, 'TO_TIMESTAMP(${1:we\\}ird\\$stamp})'],
  ])('%s %j', (dialect, col, expected) => {
    expect(convertExpression(dialect, col)).toBe(expected)
  })
})
