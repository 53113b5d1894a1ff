import { describe, expect, it } from 'vitest'
import {
  addedColumn,
  commitType,
  definitionOf,
  firstColumn,
  isDirty,
  loadedRows,
  snapshotOf,
  typeOptions,
  type DesignerRow,
  type DesignState,
} from './tableDesign'

describe('type commit', () => {
  it.each([
    ['DECIMAL', '255', '10,2', false],
    ['TEXT', '255', null, false],
    ['varchar', null, '255', false],
    ['char', '10', '255', false],
    ['serial', '5', null, true],
    ['BigSerial', null, null, true],
    ['INT', '11', null, false],
  ])('%s with length %s gives %s', (type, before, after, serial) => {
    const row: DesignerRow = { ...addedColumn(1), dataType: type, length: before, isPrimaryKey: false, isAutoIncrement: false }
    commitType(row)
    expect(row.length).toBe(after)
    expect(row.dataType).toBe(type)
    expect(row.isPrimaryKey).toBe(serial)
    expect(row.isAutoIncrement).toBe(serial)
  })

  it('lists the types containing the typed text', () => {
    expect(typeOptions('')).toHaveLength(15)
    expect(typeOptions('ser')).toEqual(['SERIAL', 'BIGSERIAL'])
    expect(typeOptions('Int')).toEqual(['INT', 'BIGINT'])
  })
})

describe('dirty state', () => {
  const loaded = (): DesignState => ({
    name: 'orders',
    catalog: 'shop',
    columns: loadedRows(
      {
        name: 'orders', catalog: 'shop', schema: null, comment: null, collation: null,
        columns: [
          { name: 'id', dataType: 'int', isNullable: false, isPrimaryKey: true, isAutoIncrement: true, defaultValue: null, comment: null, length: '' as unknown as null, collation: null },
          { name: 'total', dataType: 'decimal', isNullable: true, isPrimaryKey: false, isAutoIncrement: false, defaultValue: null, comment: null, length: 10 as unknown as null, collation: null },
        ],
      },
      true,
    ),
  })

  it('loads upper-cased types, lengths as text and the loaded names', () => {
    const s = loaded()
    expect(s.columns.map((c) => [c.dataType, c.length, c.originalName])).toEqual([
      ['INT', null, 'id'],
      ['DECIMAL', '10', 'total'],
    ])
  })

  it.each<[string, (s: DesignState) => void, boolean]>([
    ['opening a type list', (s) => (s.columns[0].showTypeMenu = true), false],
    ['nothing', () => {}, false],
    ['a renamed column', (s) => (s.columns[1].name = 'amount'), true],
    ['an edit typed back, which leaves the row marked', (s) => { s.columns[1].name = 'x'; s.columns[1].name = 'total'; s.columns[1]._isDirty = true }, true],
    ['a new table name', (s) => (s.name = 'orders2'), true],
    ['another schema', (s) => (s.schema = 'public'), true],
    ['an added column', (s) => s.columns.push(addedColumn(s.columns.length)), true],
  ])('%s → dirty %s', (_, change, dirty) => {
    const s = loaded()
    const snapshot = snapshotOf(s)
    change(s)
    expect(isDirty(s, snapshot)).toBe(dirty)
  })

  it('sends loaded rows with their loaded name and new rows without', () => {
    const s = loaded()
    s.columns[1].name = 'amount'
    s.columns.push(addedColumn(2))
    const sent = JSON.parse(JSON.stringify(definitionOf(s)))
    expect(sent.columns.map((c: DesignerRow) => [c.name, c.originalName ?? null])).toEqual([
      ['id', 'id'],
      ['amount', 'total'],
      ['column_3', null],
    ])
    expect(sent).toMatchObject({ name: 'orders', catalog: 'shop', comment: null })
    expect('schema' in sent).toBe(false)
  })

  it('names added columns after the row count', () => {
    const rows = [firstColumn()]
    for (let i = 0; i < 3; i++) rows.push(addedColumn(rows.length))
    expect(rows.map((r) => r.name)).toEqual(['id', 'column_2', 'column_3', 'column_4'])
  })
})
