import { describe, expect, it } from 'vitest'
import { parseExportRequest, saveDialogOptions, splitSourceTables, tableCountText } from './exportModel'

describe('source tables', () => {
  it.each([
    // names each encoded by the core, joined by ","
    ['a%2Cb,100%25', ['a,b', '100%']],
    ['orders,order%20items', ['orders', 'order items']],
    ['%E6%9D%8E', ['李']],
    ['', []],
    [null, []],
  ])('%j splits into %j', (raw, names) => expect(splitSourceTables(raw)).toEqual(names))

  it('reads the raw value from the address, not the decoded one', () => {
    const r = parseExportRequest('?connectionId=c1&sourceType=multi&sourceTables=a%2Cb,100%25&catalog=shop%20db')
    expect(r.sourceTables).toEqual(['a,b', '100%'])
    expect(r).toMatchObject({ connectionId: 'c1', sourceType: 'multi', catalog: 'shop db', schema: null, sourceName: '', query: '', isCurrent: false })
  })

  it('takes the query, source name and current flag as the core wrote them', () => {
    const r = parseExportRequest('?connectionId=c1&sourceType=current&sourceName=t%2B1&query=SELECT%201%20%2B%201&isCurrent=true')
    expect(r).toMatchObject({ sourceName: 't+1', query: 'SELECT 1 + 1', isCurrent: true, sourceTables: [] })
  })
})

it.each([
  ['csv', 'orders', 'CSV', 'csv', 'orders.csv'],
  ['excel', 'orders', 'EXCEL', 'xlsx', 'orders.xlsx'],
  ['sql', '', 'SQL', 'sql', 'export.sql'],
  ['csv', '', 'CSV', 'csv', 'export.csv'],
] as const)('save dialog for %s of %j', (format, name, filter, ext, path) => {
  expect(saveDialogOptions(format, name)).toEqual({ filters: [{ name: filter, extensions: [ext] }], defaultPath: path })
})

it.each([
  [1, '1 table'],
  [2, '2 tables'],
  [0, '0 tables'],
])('%i → %s', (n, text) => expect(tableCountText(n)).toBe(text))
