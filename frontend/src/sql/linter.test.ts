import { describe, expect, it } from 'vitest'
import { listing } from './fixtures'
import { SqlSchemaLinter } from './linter'

const lint = (text: string, schema = listing) =>
  SqlSchemaLinter(text, schema).map((w) => [w.message, w.startLineNumber, w.startColumn, w.endColumn])

describe('SqlSchemaLinter', () => {
  it.each([
    ['SELECT id FROM orders', []],
    ['SELECT * FROM missing', [["Bảng hoặc View 'missing' không tồn tại trong database schema hiện tại.", 1, 15, 22]]],
    ['SELECT o.totl FROM orders o', [["Cột 'totl' không tồn tại trong bảng 'orders'.", 1, 10, 14]]],
    ['SELECT ORDERS.Total FROM orders', []],
    ['SELECT nope FROM orders', [["Cột 'nope' không tìm thấy trong bất kỳ bảng nào đang được tham chiếu.", 1, 8, 12]]],
    ['SELECT LOWER(name) FROM customer', [["Cột 'LOWER' không tìm thấy trong bất kỳ bảng nào đang được tham chiếu.", 1, 8, 13]]],
    ["SELECT 'nope', \"nope\", `nope`, 100, 0x1F, 1e5 FROM orders", []],
    ['SELECT id -- nope\nFROM orders /* nope\n nope */', []],
    ['SELECT name FROM customer c JOIN orders o ON o.customer_id = c.id', []],
    ['SELECT anything FROM empty_table', []],
    [
      'SELECT * FROM public.orders',
      [["Bảng hoặc View 'public' không tồn tại trong database schema hiện tại.", 1, 15, 21]],
    ],
    [
      'SELECT x.y, bad\nFROM nowhere',
      [["Bảng hoặc View 'nowhere' không tồn tại trong database schema hiện tại.", 2, 6, 13]],
    ],
    [
      'SELECT bad, o.worse FROM orders o JOIN ghost g',
      [
        ["Bảng hoặc View 'ghost' không tồn tại trong database schema hiện tại.", 1, 40, 45],
        ["Cột 'bad' không tìm thấy trong bất kỳ bảng nào đang được tham chiếu.", 1, 8, 11],
        ["Cột 'worse' không tồn tại trong bảng 'orders'.", 1, 15, 20],
      ],
    ],
  ])('%s', (text, expected) => {
    expect(lint(text)).toEqual(expected)
  })

  it('warns on nothing without a listing', () => {
    expect(lint('SELECT nope FROM missing', [])).toEqual([])
  })

  it('keeps the block comment across lines and reads backslash escapes in strings', () => {
    expect(lint("SELECT 'a\\'nope' FROM orders /*\nnope\n*/ WHERE nope2 = 1")).toEqual([
      ["Cột 'nope2' không tìm thấy trong bất kỳ bảng nào đang được tham chiếu.", 3, 10, 15],
    ])
  })
})
