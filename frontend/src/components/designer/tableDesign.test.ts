import { describe, expect, it } from 'vitest'
import {
  addedColumn,
  commitType,
  definitionOf,
  fittedWidths,
  firstColumn,
  isDirty,
  loadedRows,
  rebasedRows,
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

describe('rows after a save that failed part way', () => {
  const col = (name: string, dataType: string, extra: Partial<DesignerRow> = {}) => ({
    name, dataType, length: null, isNullable: true, isPrimaryKey: false, isAutoIncrement: false,
    defaultValue: null, comment: null, collation: null, ...extra,
  })
  const definition = (name: string, columns: ReturnType<typeof col>[]) => ({ name, columns, catalog: null, schema: 'public', comment: null, collation: null })
  const loaded = definition('items', [col('id', 'integer', { isPrimaryKey: true, isNullable: false }), col('qty', 'text')])
  const base: DesignState = { name: 'items', schema: 'public', columns: loadedRows(loaded, false) }
  // The user renamed qty to quantity and changed its type; the rename ran, the type change failed.
  const pending = (): DesignerRow[] => {
    const rows = loadedRows(loaded, false)
    Object.assign(rows[1], { name: 'quantity', dataType: 'INT', _isDirty: true })
    return rows
  }

  it.each([
    {
      what: 'the rename ran: the row continues the renamed column and keeps its type change',
      server: definition('items', [col('id', 'integer', { isPrimaryKey: true, isNullable: false }), col('quantity', 'text')]),
      rows: pending(),
      expected: [
        { name: 'id', originalName: 'id', dataType: 'integer' },
        { name: 'quantity', originalName: 'quantity', dataType: 'INT', _isDirty: true },
      ],
    },
    {
      what: 'nothing ran: the row still continues its loaded column',
      server: loaded,
      rows: pending(),
      expected: [
        { name: 'id', originalName: 'id' },
        { name: 'quantity', originalName: 'qty', dataType: 'INT' },
      ],
    },
    {
      what: 'a field the user left takes what the server holds now',
      server: definition('items', [col('id', 'integer', { isPrimaryKey: true, isNullable: false, comment: 'key' }), col('qty', 'text')]),
      rows: pending(),
      expected: [{ name: 'id', comment: 'key' }, { name: 'quantity', originalName: 'qty' }],
    },
    {
      what: 'an added column that the save made is a loaded one now',
      server: definition('items', [col('id', 'integer', { isPrimaryKey: true, isNullable: false }), col('qty', 'text'), col('note', 'character varying', { length: '255' })]),
      rows: [...loadedRows(loaded, false), { ...addedColumn(2), name: 'note' }],
      expected: [{ name: 'id' }, { name: 'qty' }, { name: 'note', originalName: 'note', dataType: 'character varying' }],
      absent: [[2, '_isNew']],
    },
    {
      what: 'a loaded column that is gone is new again',
      server: definition('items', [col('id', 'integer', { isPrimaryKey: true, isNullable: false })]),
      rows: loadedRows(loaded, false),
      expected: [{ name: 'id' }, { name: 'qty', _isNew: true }],
      absent: [[1, 'originalName']],
    },
  ])('$what', ({ server, rows, expected, absent }) => {
    const rebased = rebasedRows(rows, base, server)
    expect(rebased).toHaveLength(expected.length)
    expected.forEach((e, i) => expect(rebased[i]).toMatchObject(e))
    for (const [i, key] of (absent ?? []) as [number, string][]) expect(rebased[i]).not.toHaveProperty(key)
  })

  it('sends only what is still missing once the rename ran', () => {
    const server = definition('items', [col('id', 'integer', { isPrimaryKey: true, isNullable: false }), col('quantity', 'text')])
    const rows = rebasedRows(pending(), base, server)
    const fresh = loadedRows(server, false)
    // Only the type differs from what the server holds.
    const changed = rows.filter((r, i) => JSON.stringify({ ...r, _isDirty: undefined }) !== JSON.stringify({ ...fresh[i], _isDirty: undefined }))
    expect(changed.map((r) => [r.name, r.originalName, r.dataType])).toEqual([['quantity', 'quantity', 'INT']])
  })
})

describe('fittedWidths', () => {
  const widths = { drag: 40, name: 200, type: 120, length: 80, nullable: 84, pk: 60, ai: 60, default: 120, collation: 160, comment: 200, actions: 80 }
  const sum = (w: Record<string, number>) => Object.values(w).reduce((n, v) => n + v, 0)

  it.each([
    ['room for all', 1400, new Set<string>(), (w: Record<string, number>) => expect(w).toEqual(widths)],
    ['a 1200 px window', 896, new Set<string>(), (w: Record<string, number>) => {
      expect(sum(w)).toBeLessThanOrEqual(896)
      expect(w.actions).toBe(80)
      expect(w.nullable).toBe(84)
      expect(w.type).toBe(120)
    }],
    ['too narrow even at half', 500, new Set<string>(), (w: Record<string, number>) => expect(w.name).toBe(100)],
    ['a column sized by the user', 896, new Set(['comment']), (w: Record<string, number>) => {
      expect(w.comment).toBe(200)
      expect(w.name).toBe(100)
    }],
    ['not yet laid out', 0, new Set<string>(), (w: Record<string, number>) => expect(w).toEqual(widths)],
  ])('%s', (_label, room, sized, check) => check(fittedWidths(widths, room, sized)))
})
