import { describe, expect, it } from 'vitest'
import { computeCompletions, type CompletionRequest } from './completion'
import { listing } from './fixtures'
import type { SchemaObject } from './scanners'

function ask(text: string, schema: SchemaObject[] = listing, dialect = 'postgreSQL') {
  // The cursor stands at the end of the text.
  const lines = text.split('\n')
  const req: CompletionRequest = { text, lineBeforeCursor: lines[lines.length - 1], schema, dialect }
  return computeCompletions(req)
}

describe('member context', () => {
  it.each([
    ['SELECT o.', ' FROM orders o', ['id', 'customer_id', 'total']],
    ['SELECT orders.', ' FROM orders', ['id', 'customer_id', 'total']],
    ['SELECT `c`.', ' FROM customer `c`', ['id', 'name']],
    ['SELECT x.', ' FROM orders o', []],
    ['SELECT COUNT(*).', '', []],
    ['SELECT e.', ' FROM empty_table e', []],
  ])('%s', (before, after, labels) => {
    // The member run is read from the line before the cursor, the aliases from the whole text.
    const text = before + after
    const items = computeCompletions({ text, lineBeforeCursor: before, schema: listing, dialect: 'postgreSQL' })
    expect(items.map((i) => i.label)).toEqual(labels)
    for (const item of items) expect(item.kind).toBe('field')
  })
})

describe('smart JOIN conditions', () => {
  it('offers the one matching condition after ON', () => {
    const items = ask('SELECT * FROM customer c JOIN orders o ON')
    expect(items).toEqual([
      {
        label: 'ON o.customer_id = c.id',
        kind: 'snippet',
        detail: 'Smart JOIN condition',
        insertText: 'ON o.customer_id = c.id',
        sortText: '0_join_o.customer_id = c.id',
      },
    ])
  })

  it('holds after a blank when the alias is written with AS', () => {
    expect(ask('SELECT * FROM customer c JOIN orders AS o ON ').map((i) => i.label)).toEqual(['ON o.customer_id = c.id'])
  })

  it('falls back to the general list when nothing matches', () => {
    const renamed = listing.map((e) => (e.name === 'customer' ? { ...e, name: 'customers' } : e))
    const items = ask('SELECT * FROM customers c JOIN orders o ON', renamed)
    expect(items.some((i) => i.kind === 'keyword')).toBe(true)
    expect(items.some((i) => i.detail === 'Smart JOIN condition')).toBe(false)
  })

  it('matches equal column names other than id', () => {
    const schema: SchemaObject[] = [
      { name: 'a', objectType: 'table', columns: [{ name: 'id', dataType: 'int' }, { name: 'code', dataType: 'text' }] },
      { name: 'b', objectType: 'table', columns: [{ name: 'id', dataType: 'int' }, { name: 'code', dataType: 'text' }] },
    ]
    expect(ask('SELECT * FROM a JOIN b ON', schema).map((i) => i.insertText)).toEqual(['ON b.code = a.code'])
  })
})

describe('accepting a smart JOIN condition', () => {
  // Accepting replaces the word before the cursor (as the editor does) with
  // the insert text; what comes out must be a whole, valid join. The cursor
  // stands at "|".
  function accept(textWithCursor: string): string[] {
    const at = textWithCursor.indexOf('|')
    const before = textWithCursor.slice(0, at)
    const after = textWithCursor.slice(at + 1)
    const lines = before.split('\n')
    const items = computeCompletions({
      text: before + after,
      lineBeforeCursor: lines[lines.length - 1],
      textBeforeCursor: before,
      schema: listing,
      dialect: 'mySQL',
    }).filter((i) => i.detail === 'Smart JOIN condition')
    const word = /\w*$/.exec(before)![0]
    return items.map((i) => before.slice(0, before.length - word.length) + i.insertText + after)
  }

  it.each([
    ['SELECT * FROM customer c JOIN orders o ON|', ['SELECT * FROM customer c JOIN orders o ON o.customer_id = c.id']],
    ['SELECT * FROM customer c JOIN orders AS o ON |', ['SELECT * FROM customer c JOIN orders AS o ON o.customer_id = c.id']],
    ['select * from customer c join orders as o on|', ['select * from customer c join orders as o on o.customer_id = c.id']],
    ['SELECT * FROM customer c\nJOIN orders o ON|\nWHERE c.id = 1', ['SELECT * FROM customer c\nJOIN orders o ON o.customer_id = c.id\nWHERE c.id = 1']],
    ['SELECT * FROM orders o JOIN customer c ON|', ['SELECT * FROM orders o JOIN customer c ON c.id = o.customer_id']],
    // Only tables of this statement, joined before the ON, can be named.
    ['SELECT * FROM customer;\nSELECT * FROM empty_table e JOIN orders o ON|', []],
    ['SELECT * FROM orders o JOIN empty_table e ON| JOIN customer c ON c.id = o.customer_id', []],
  ])('%s', (text, expected) => {
    expect(accept(text)).toEqual(expected)
  })
})

describe('general list', () => {
  it('orders the groups by sort key, columns in use first', () => {
    const items = ask('SELECT * FROM orders o WHERE ')
    const byLabel = (label: string) => items.find((i) => i.label === label)
    expect(byLabel('customer_id')).toMatchObject({ kind: 'field', detail: 'orders · int', sortText: '0_customer_id' })
    expect(byLabel('SELECT')).toMatchObject({ kind: 'keyword', sortText: '1_SELECT' })
    expect(byLabel('COUNT')).toMatchObject({ kind: 'function', insertText: 'COUNT($0)', insertAsSnippet: true })
    expect(byLabel('JSONB')).toMatchObject({ kind: 'typeParameter', detail: 'data type' })
    expect(byLabel('order_view')).toMatchObject({ kind: 'interface', detail: 'view', sortText: '4_order_view' })
    expect(byLabel('refresh_stats')).toMatchObject({ kind: 'module', sortText: '5_refresh_stats' })
    const snippet = byLabel('snippet: Timestamp to Date')!
    expect(snippet).toMatchObject({ kind: 'snippet', detail: '[SQL Help] ' + 'Trích xuất phần ngày (YYYY-MM-DD) từ giá trị timestamp/datetime.' })
    expect(snippet.documentation).toContain('Dialect: postgreSQL\nCategory: datetime\n\nCú pháp:\n```sql\nCAST(${1:column} AS DATE)\n```')
    // A word in two lists is offered once per list.
    expect(items.filter((i) => i.label === 'DATE').map((i) => i.kind)).toEqual(['function', 'typeParameter'])
  })

  it('offers a column once even when two tables in use have it', () => {
    const items = ask('SELECT * FROM customer JOIN orders WHERE ')
    expect(items.filter((i) => i.label === 'id')).toHaveLength(1)
    expect(items.find((i) => i.label === 'id')!.detail).toBe('customer · int')
  })

  it('offers only words and snippets with an empty listing', () => {
    const items = ask('SELECT * FROM orders ', [])
    expect(new Set(items.map((i) => i.kind))).toEqual(new Set(['keyword', 'function', 'typeParameter', 'snippet']))
    expect(items.filter((i) => i.kind === 'snippet')).toHaveLength(11)
  })
})
