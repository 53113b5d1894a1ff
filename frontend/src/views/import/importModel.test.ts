import { describe, expect, it } from 'vitest'
import { guessColumnType, initialMapping, percentOf, rebuildSheetMapping, safeColumnName, sheetTableName, tableNamesOf, writableColumns } from './importModel'

describe('type guess', () => {
  it.each([
    ['ID', [['1'], ['2'], ['']], 'INT'],
    ['id', [[' 7 '], ['-3.5'], ['1e3']], 'INT'],
    ['Id', [['1'], []], 'INT'], // a short row counts as a missing cell
    ['id', [['a1']], 'TEXT'],
    ['id', [['1'], ['  ']], 'TEXT'], // blank but not empty is not a number
    ['id', [], 'TEXT'], // header without data rows
    ['user_id', [['1']], 'TEXT'],
    ['amount', [['42']], 'TEXT'],
  ])('%s over %j is %s', (header, rows, type) => {
    expect(guessColumnType(header, 0, rows)).toBe(type)
  })
})

describe('safe names', () => {
  it.each([
    ['Order Date', 'Order_Date'],
    ['a-b.c', 'a_b_c'],
    ['Zoë', 'Zo_'],
    ['ok_1', 'ok_1'],
  ])('column %j becomes %j', (text, safe) => expect(safeColumnName(text)).toBe(safe))

  it.each([
    ['Sales 2024', 'sales_2024'],
    ['People', 'people'],
    ['Q1/Q2', 'q1_q2'],
  ])('sheet %j becomes table %j', (sheet, table) => expect(sheetTableName(sheet)).toBe(table))

  it('keeps typed sheet targets and proposes the rest', () => {
    expect(rebuildSheetMapping(['People', 'Sales 2024'], { People: 'persons', Gone: 'x' })).toEqual({ People: 'persons', 'Sales 2024': 'sales_2024' })
  })
})

describe('initial mapping', () => {
  const preview = { columns: ['ORDER_ID', 'Order Date', 'extra'], rows: [['1', '2024-01-01', 'x']], sheets: null }
  it('maps to the existing table by name in any case and takes its types', () => {
    const target = [{ name: 'order_id', dataType: 'bigint' }, { name: 'order date', dataType: 'date' }]
    expect(initialMapping(preview, true, target)).toEqual({
      columnMappings: { ORDER_ID: 'order_id', 'Order Date': 'order date', extra: '' },
      columnTypes: { ORDER_ID: 'bigint', 'Order Date': 'date', extra: 'TEXT' },
    })
  })
  it('leaves a generated namesake unmapped', () => {
    const target = [{ name: 'order_id', dataType: 'bigint' }, { name: 'Order Date', dataType: 'date', generated: 'STORED' }]
    expect(initialMapping(preview, true, target).columnMappings).toEqual({ ORDER_ID: 'order_id', 'Order Date': '', extra: '' })
    expect(writableColumns(target).map((c) => c.name)).toEqual(['order_id'])
  })
  it('proposes safe names for a new table, keyed by position without a header', () => {
    expect(initialMapping({ columns: ['id', 'Order Date'], rows: [['5', 'x']], sheets: null }, false, null)).toEqual({
      columnMappings: { '0': 'id', '1': 'Order_Date' },
      columnTypes: { '0': 'INT', '1': 'TEXT' },
    })
  })
})

it.each([
  [{ rows: [{ Name: 'a' }, { Name: '' }, { name: 'b' }, { table_name: 'c', x: 1 }, { Name: null }] }, ['a', 'b', 'c']],
  [null, []],
])('table names of %j', (result, names) => {
  expect(tableNamesOf(result as never)).toEqual(names)
})

it.each([
  [0, 0, 0],
  [5, 0, 0],
  [1, 3, 33],
  [2, 3, 67],
  [3, 3, 100],
])('%i of %i is %i%%', (current, total, pct) => expect(percentOf(current, total)).toBe(pct))
