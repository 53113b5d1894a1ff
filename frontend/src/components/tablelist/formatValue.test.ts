import { describe, expect, it } from 'vitest'
import { bulkTableAction, listTableAction, treeTableAction } from './tableActions'
import { formatCount, formatValue } from './formatValue'

describe('formatValue', () => {
  const local = (text: string) => new Date(text).toLocaleString()
  it.each([
    ['Data Length', null, ''],
    ['Comment', undefined, ''],
    ['Data Length', 0, '0 B'],
    ['Data Length', 1024, '1024 B'],
    ['Data Length', 1536, '1.50 KB'],
    ['Data Length', 1048576, '1024.00 KB'],
    ['Data Length', 1048577, '1.00 MB'],
    ['Data Length', '16384', '16.00 KB'],
    ['Data Length', 'n/a', 'n/a'],
    ['Modified At', '2024-01-02 03:04:05', local('2024-01-02T03:04:05')],
    ['created_at', '2024-05-06T07:08:09Z', local('2024-05-06T07:08:09Z')],
    ['LAST_UPDATED', 'never', 'never'],
    ['Modified At', '', ''],
    ['Rows', 42, 42],
    ['Name', 'orders', 'orders'],
  ])('%s %j → %j', (column, value, shown) => {
    expect(formatValue(column, value)).toBe(shown)
  })

  it('groups row counts and leaves absent ones empty', () => {
    expect(formatCount(1234567)).toBe((1234567).toLocaleString())
    expect(formatCount(null)).toBe('')
    expect(formatCount('12')).toBe((12).toLocaleString())
  })
})

describe('table action confirmations', () => {
  const name = 'a<b>&"c"'
  it('escapes every name in the markup and keeps the toasts plain', () => {
    const drop = listTableAction('drop', name)
    expect(drop.message).toBe(
      'Are you sure you want to DROP table <strong class="confirm-name">a&lt;b&gt;&amp;&quot;c&quot;</strong>? THIS CANNOT BE UNDONE.',
    )
    expect(drop.success).toBe('Table "a<b>&"c"" dropped.')
    expect(drop.statement('"a<b>&""c"""')).toBe('DROP TABLE "a<b>&""c"""')
    expect(treeTableAction('empty', name).message).toBe(
      'Are you sure you want to EMPTY table "a&lt;b&gt;&amp;&quot;c&quot;"? This will delete ALL rows.',
    )
    expect(treeTableAction('truncate', 't').success).toBe('Table "t" truncated successfully.')
  })

  it.each([
    ['empty', ['t1'], 'Empty Tables', 'Delete ALL rows from "t1"?', 'DELETE FROM q', '1 table(s) emptied.'],
    ['truncate', ['t1', 't<2>'], 'Truncate Tables', 'Truncate 2 tables?', 'TRUNCATE TABLE q', '2 table(s) truncated.'],
    ['drop', ['t&1'], 'Drop Tables', 'Drop <strong class="confirm-name">t&amp;1</strong>? THIS CANNOT BE UNDONE.', 'DROP TABLE q', '1 table(s) dropped.'],
    [
      'drop',
      ['a', '<b>', 'c'],
      'Drop Tables',
      'Drop <strong class="confirm-name">3 tables</strong><br><span class="confirm-name-list">a, &lt;b&gt;, c</span>? THIS CANNOT BE UNDONE.',
      'DROP TABLE q',
      '3 table(s) dropped.',
    ],
  ] as const)('bulk %s of %j', (action, names, title, message, statement, success) => {
    const plan = bulkTableAction(action, names)
    expect([plan.title, plan.message, plan.statement('q'), plan.success]).toEqual([title, message, statement, success])
  })
})
