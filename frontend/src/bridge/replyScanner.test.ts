import { describe, expect, it } from 'vitest'
import { packedRows } from '../rows/resultRows'
import { parseJson, stringifyJson } from './json'
import { ReplyScanner, type ReplyEnd } from './replyScanner'

const encoder = new TextEncoder()

// Feeds `text` cut into pieces at `cuts`; answers the rows as the grid reads
// them (cell by cell, by column index) and how the reply ended.
function scan(text: string, cuts: number[]) {
  const bytes = encoder.encode(text)
  const scanner = new ReplyScanner()
  let rows = null as ReturnType<typeof packedRows> | null
  const counts: number[] = []
  scanner.onHead = (head) => {
    rows = packedRows(head.columns)
  }
  let from = 0
  for (const cut of [...cuts, bytes.length]) {
    scanner.push(bytes.subarray(from, cut))
    from = cut
    const piece = scanner.takeRows()
    if (piece) {
      rows!.append(piece)
      counts.push(rows!.length)
    }
  }
  const end: ReplyEnd = scanner.finish()
  const last = scanner.takeRows()
  if (last) rows!.append(last)
  return { rows, end, counts }
}

// What the page read before: the whole reply parsed, one object per row.
function cellsAsBefore(text: string): unknown[][] {
  const result = (parseJson(text) as { ok: { columns: string[]; rows: Record<string, unknown>[] } }).ok
  return result.rows.map((row) => result.columns.map((c) => row[c]))
}

function cellsOf(rows: ReturnType<typeof packedRows>, width: number): unknown[][] {
  const out: unknown[][] = []
  for (let r = 0; r < rows.length; r++) out.push(Array.from({ length: width }, (_, c) => rows.cell(r, c)))
  return out
}

const mixed =
  '{"ok":{"columns":["id","name","big","price","doc","flag","id"],"columnTypes":["INTEGER","TEXT","BIGINT","REAL","JSON","BOOL","INTEGER"],' +
  '"rows":[' +
  '{"id":1,"name":"plain","big":9007199254740993,"price":0.25,"doc":{"n":18446744073709551615,"a":[1,"x"]},"flag":true,"id":7},' +
  '{"id":2,"name":"quote \\" and \\\\ back\\\\","big":-9223372036854775808,"price":1e21,"doc":null,"flag":false},' +
  '{"name":"ünïcødé 🙂 \\u00e9\\n","id":3,"big":9007199254740991,"price":-0.5,"doc":[],"flag":null} ,' +
  ' { "id" : 4 , "name" : "" , "big" : 12345678901234567890123 , "price" : 3 , "doc" : "{\\"k\\":1}" , "flag" : true },{"name":"short"}' +
  '],"affectedRows":0,"executionTimeMs":12.5,"primaryKeys":["id"],"tableName":"t"}}'

// Rows as the core writes them (each column's key in order, no spaces), among
// rows in other forms: keys reordered, missing, unknown or extra, spaces.
const asWritten =
  '{"ok":{"columns":["id","name","big","price","doc","flag"],"columnTypes":["INTEGER","TEXT","BIGINT","REAL","JSON","BOOL"],' +
  '"rows":[' +
  '{"id":1,"name":"plain","big":9007199254740993,"price":0.25,"doc":{"n":18446744073709551615,"a":[1,"x}"]},"flag":true},' +
  '{"id":-2,"name":"quote \\" and \\\\ back\\\\","big":-9223372036854775808,"price":1e21,"doc":null,"flag":false},' +
  '{"id":3,"name":"ünïcødé 🙂 \\u00e9\\n","big":9007199254740991,"price":-0.5E-3,"doc":[],"flag":null},' +
  '{"name":"reordered","id":4,"big":1,"price":2,"doc":"{\\"k\\":1}","flag":true},' +
  '{"id":5,"name":"missing"},' +
  '{ "id" : 6 , "name" : "spaced" , "big" : 2 , "price" : 3 , "doc" : [ 1 , 2 ] , "flag" : false },' +
  `{"id":7,"name":"${'long \\" text '.repeat(12)}","big":12345678901234567890123,"price":0,"doc":{"deep":{"s":"]}\\"{["}},"flag":true},` +
  '{"id":8,"nam":"x","big":1,"price":1,"doc":1,"flag":1},' +
  '{"id":9,"name":"extra","big":1,"price":1,"doc":1,"flag":1,"more":2},' +
  '{"id":10,"name":"","big":0,"price":0,"doc":"","flag":0}' +
  '],"affectedRows":0,"executionTimeMs":3,"primaryKeys":["id"],"tableName":"t"}}'

// Every cut of `text` in two, and one byte at a time: the cells read as
// parsing the whole reply read them.
function expectExactWhereverCut(text: string, width: number) {
  const expected = cellsAsBefore(text)
  const want = stringifyJson(expected)
  const length = encoder.encode(text).length
  for (let cut = 1; cut < length; cut++) {
    const got = cellsOf(scan(text, [cut]).rows!, width)
    // Texts compare fast; the structural comparison shows a difference.
    if (stringifyJson(got) !== want || typeof got[0][2] !== 'bigint') expect(got, `cut at ${cut}`).toEqual(expected)
  }
  const { rows } = scan(text, Array.from({ length: length - 1 }, (_, i) => i + 1))
  expect(cellsOf(rows!, width)).toEqual(expected)
  return rows!
}

describe('reading a result reply as it arrives', () => {
  it('reads rows as the core writes them, and rows in any other form, exactly wherever the bytes are cut', () => {
    const rows = expectExactWhereverCut(asWritten, 6)
    expect(rows.cell(0, 2)).toBe(9007199254740993n)
    expect(rows.cell(6, 2)).toBe(12345678901234567890123n)
    expect(rows.cell(1, 1)).toBe('quote " and \\ back\\')
    expect(rows.row(4)).toEqual({ id: 5, name: 'missing' })
    expect(rows.row(7)).toEqual({ id: 8, big: 1, price: 1, doc: 1, flag: 1 })
    expect(rows.cell(6, 4)).toEqual({ deep: { s: ']}"{[' } })
    // Written back, the rows read as the core wrote them, but for keys that are no column.
    const before = (parseJson(asWritten) as { ok: { rows: Record<string, unknown>[] } }).ok.rows
    const known = new Set(['id', 'name', 'big', 'price', 'doc', 'flag'])
    const columnsOnly = before.map((r) => Object.fromEntries(Object.entries(r).filter(([k]) => known.has(k))))
    expect(parseJson(rows.toJson())).toEqual(columnsOnly)
  }, 30_000)

  it('gives every cell exactly as parsing the whole reply did, wherever the bytes are cut', () => {
    const expected = cellsAsBefore(mixed)
    const length = encoder.encode(mixed).length
    const want = stringifyJson(expected)
    const fields = { columns: expect.any(Array), columnTypes: expect.any(Array), affectedRows: 0, executionTimeMs: 12.5, primaryKeys: ['id'], tableName: 't' }
    for (let cut = 1; cut < length; cut++) {
      const { rows, end } = scan(mixed, [cut])
      const got = cellsOf(rows!, 7)
      // Texts compare fast; the structural comparison shows a difference.
      if (stringifyJson(got) !== want || typeof got[0][2] !== 'bigint') expect(got, `cut at ${cut}`).toEqual(expected)
      if (cut % 50 === 0) expect(end).toEqual({ kind: 'result', fields })
    }
    // One byte at a time, too.
    const { rows } = scan(mixed, Array.from({ length: length - 1 }, (_, i) => i + 1))
    expect(cellsOf(rows!, 7)).toEqual(expected)
    expect(typeof rows!.cell(0, 2)).toBe('bigint')
    expect(rows!.cell(0, 2)).toBe(9007199254740993n)
    // Two columns named "id": both show the row's last "id", as the row object did.
    expect([rows!.cell(0, 0), rows!.cell(0, 6)]).toEqual([7, 7])
    expect(rows!.cell(1, 6)).toBe(2)
    // A key the row lacks reads as missing, as in the row object.
    expect(rows!.cell(4, 0)).toBeUndefined()
    expect(rows!.row(4)).toEqual({ name: 'short' })
    expect(rows!.row(2)).toEqual({ id: 3, name: 'ünïcødé 🙂 é\n', big: 9007199254740991, price: -0.5, doc: [], flag: null })
    // Written back from the packed form, the rows read as the core wrote them.
    const before = (parseJson(mixed) as { ok: { rows: unknown[] } }).ok.rows
    expect(parseJson(rows!.toJson())).toEqual(before)
  }, 30_000)

  it('hands rows over while the reply is still arriving', () => {
    const rowText = (i: number) => `{"id":${i},"v":"row ${i}"}`
    const text = `{"ok":{"columns":["id","v"],"columnTypes":["INTEGER","TEXT"],"rows":[${Array.from({ length: 40000 }, (_, i) => rowText(i)).join(',')}],"affectedRows":0,"executionTimeMs":1,"primaryKeys":[],"tableName":null}}`
    // The first bytes give rows at once; later ones in runs.
    const cuts = [1000, ...Array.from({ length: 12 }, (_, i) => (i + 1) * 100_000)]
    const { rows, counts } = scan(text, cuts)
    expect(counts.length).toBeGreaterThan(2)
    expect(counts[0]).toBeLessThan(100)
    expect(rows!.length).toBe(40000)
    expect(rows!.cell(39999, 1)).toBe('row 39999')
  })

  it('reads a row longer than a megabyte whole, however its bytes come', () => {
    const long = 'x\\"y'.repeat(300_000)
    const doc = `{"a":[${'1,'.repeat(300_000)}2]}`
    const text =
      '{"ok":{"columns":["id","text","doc"],"columnTypes":["INTEGER","TEXT","JSON"],"rows":[' +
      `{"id":1,"text":"${long}","doc":${doc}},{"id":2,"text":"short","doc":null}` +
      '],"affectedRows":0,"executionTimeMs":1,"primaryKeys":[],"tableName":null}}'
    const expected = cellsAsBefore(text)
    for (const cuts of [[], [70_000, 900_000, 1_500_000, 2_400_000], Array.from({ length: 40 }, (_, i) => (i + 1) * 65_536)]) {
      const { rows } = scan(text, cuts)
      expect(cellsOf(rows!, 3)).toEqual(expected)
    }
  })

  it('answers errors and other values whole, and refuses a cut-off reply', () => {
    expect(scan('{"err":"Table \\"x\\" not found"}', [3]).end).toEqual({ kind: 'error', text: 'Table "x" not found' })
    expect(scan('{"ok":[1,18446744073709551616]}', [9]).end).toEqual({ kind: 'value', value: [1, 18446744073709551616n] })
    expect(scan('{"ok":null}', []).end).toEqual({ kind: 'value', value: null })
    const cutOff = mixed.slice(0, mixed.indexOf('{"id":2'))
    expect(() => scan(cutOff, [40])).toThrow(/ended early/)
  })

  it('answers the failure of a statement that failed after its first rows went out', () => {
    const failed = '{"ok":{"columns":["id"],"columnTypes":["INTEGER"],"rows":[{"id":1},{"id":2}]},"err":"division by zero \\"x\\""}'
    for (const cut of [5, 40, failed.indexOf(',"err"'), failed.length - 3]) {
      const { rows, end } = scan(failed, [cut])
      expect(end, `cut at ${cut}`).toEqual({ kind: 'error', text: 'division by zero "x"' })
      expect(rows!.length).toBe(2)
    }
    // The page without a worker reads the same text whole and sees the failure too.
    expect('err' in (parseJson(failed) as object)).toBe(true)
  })

  it('knows a result reply is whole at its closing brace, and a failure that follows the rows is not missed', () => {
    const failed = '{"ok":{"columns":["id"],"columnTypes":["INTEGER"],"rows":[{"id":1}]},"err":"x"}'
    for (const text of [asWritten, failed, asWritten + '\n']) {
      const bytes = encoder.encode(text)
      const last = encoder.encode(text.trimEnd()).length
      for (let cut = 1; cut <= bytes.length; cut++) {
        const scanner = new ReplyScanner()
        scanner.push(bytes.subarray(0, cut))
        scanner.drain()
        expect(scanner.closed, `${text.slice(0, 20)} cut at ${cut}`).toBe(text !== failed && cut >= last)
      }
    }
  })

  it('keeps edits over the packed cells', () => {
    const { rows } = scan(mixed, [100])
    rows!.setCell(0, 2, 18446744073709551615n)
    rows!.setCell(1, 1, null)
    expect(rows!.cell(0, 2)).toBe(18446744073709551615n)
    expect(rows!.cell(1, 1)).toBeNull()
    expect(rows!.row(0).big).toBe(18446744073709551615n)
    expect(rows!.cell(2, 1)).toBe('ünïcødé 🙂 é\n')
  })
})
