import { describe, expect, it } from 'vitest'
import { packedRows } from '../rows/resultRows'
import { parseJson, stringifyJson } from './json'
import { RowFrameReader, startsRowFrames } from './rowFrames'

const encoder = new TextEncoder()

function varint(n: number): number[] {
  const out: number[] = []
  while (n >= 0x80) {
    out.push((n % 0x80) | 0x80)
    n = Math.floor(n / 0x80)
  }
  out.push(n)
  return out
}

function u32(n: number): number[] {
  return [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, (n >>> 24) & 0xff]
}

function frame(kind: string, payload: Uint8Array | number[]): number[] {
  const n = payload.length
  return [kind.charCodeAt(0), n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, (n >>> 24) & 0xff, ...payload]
}

// A cell as the core writes it: its JSON text, a string's own text or its
// symbols two to a byte, or an integer.
type FrameCell = string | { text: string } | { digits: string } | { int: bigint } | null

const DIGIT_SYMBOLS = '0123456789-: .+T'

function zigzag(n: bigint): number[] {
  let u = n < 0n ? -2n * n - 1n : 2n * n
  const out: number[] = []
  while (u >= 0x80n) {
    out.push(Number(u & 0x7fn) | 0x80)
    u >>= 7n
  }
  out.push(Number(u))
  return out
}

function cellBytes(c: FrameCell): { bytes: number[]; form: number; length?: number } | null {
  if (c === null) return null
  if (typeof c === 'string') return { bytes: [...encoder.encode(c)], form: 0 }
  if ('text' in c) return { bytes: [...encoder.encode(c.text)], form: 1 }
  if ('digits' in c) {
    const codes = [...c.digits].map((ch) => DIGIT_SYMBOLS.indexOf(ch))
    const bytes = Array.from({ length: (codes.length + 1) >> 1 }, (_, i) => (codes[2 * i] << 4) | (codes[2 * i + 1] ?? 0))
    return { bytes, form: 3, length: codes.length }
  }
  return { bytes: zigzag(c.int), form: 2 }
}

// Frames as the core writes them, from each row's cells (null: a member the
// row does not have), `perFrame` rows a frame.
function framesOf(
  columns: string[],
  rows: FrameCell[][],
  end: { tail?: Record<string, unknown>; error?: string } | null,
  perFrame = 2,
): Uint8Array {
  const out: number[] = [0x00, 0x4b, 0x52, 0x04]
  out.push(...frame('h', [...encoder.encode(JSON.stringify({ columns, columnTypes: columns.map(() => 'T') }))]))
  for (let at = 0; at < rows.length; at += perFrame) {
    const some = rows.slice(at, at + perFrame)
    const starts: number[] = []
    const lengths: number[] = []
    const bytes: number[] = []
    for (const row of some) {
      starts.push(...u32(lengths.length), ...u32(bytes.length))
      for (const c of row.map(cellBytes)) {
        lengths.push(...varint(c === null ? 0 : (c.length ?? c.bytes.length) * 4 + c.form))
        bytes.push(...(c?.bytes ?? []))
      }
    }
    out.push(...frame('r', [...u32(some.length), ...u32(lengths.length), ...starts, ...lengths, ...bytes]))
  }
  if (end?.tail) out.push(...frame('t', [...encoder.encode(JSON.stringify(end.tail))]))
  if (end?.error !== undefined) out.push(...frame('e', [...encoder.encode(end.error)]))
  return Uint8Array.from(out)
}

// Feeds the bytes cut at `cuts`, each part through one buffer that is
// overwritten after each push, as the worker's reads reuse theirs; answers
// the rows as the grid reads them and how the reply ended.
function read(bytes: Uint8Array, cuts: number[]) {
  const reader = new RowFrameReader()
  let rows = null as ReturnType<typeof packedRows> | null
  reader.onHead = (head) => (rows = packedRows(head.columns))
  const buffer = new Uint8Array(bytes.length)
  let from = 0
  for (const cut of [...cuts, bytes.length]) {
    const part = buffer.subarray(0, cut - from)
    part.set(bytes.subarray(from, cut))
    reader.push(part)
    part.fill(0x22)
    from = cut
    const pieces = reader.takeRows()
    if (pieces.length > 0) rows!.append(...pieces)
  }
  return { rows: rows!, reader }
}

function cellsOf(rows: ReturnType<typeof packedRows>, width: number): unknown[][] {
  const out: unknown[][] = []
  for (let r = 0; r < rows.length; r++) out.push(Array.from({ length: width }, (_, c) => rows.cell(r, c)))
  return out
}

// Each row's cells as the JSON form of the same row gives them to the page.
function cellsAsJson(columns: string[], rows: FrameCell[][]): unknown[][] {
  return rows.map((row) => {
    const json = (c: NonNullable<FrameCell>) =>
      typeof c === 'string' ? c : 'text' in c ? JSON.stringify(c.text) : 'digits' in c ? JSON.stringify(c.digits) : String(c.int)
    const object = parseJson(`{${row.flatMap((c, i) => (c === null ? [] : [`${JSON.stringify(columns[i])}:${json(c)}`])).join(',')}}`) as Record<string, unknown>
    return columns.map((name, i) => (row[i] === null ? undefined : object[name]))
  })
}

const columns = ['id', 'big', 'price', 'bin', 'note', 'doc', 'flag', 'name']
// Cells as the core writes them: integers beyond 2^53 both ways, a decimal
// as text, binary as hex, NULL against the empty text, JSON text and a JSON
// value, escapes and characters beyond ASCII, texts longer than one and two
// length bytes, as JSON texts and as strings' own texts.
const cells: FrameCell[][] = [
  ['1', '9007199254740993', '"12345678901234567890.123456789"', '"0x00FF"', 'null', '"{\\"k\\":1}"', 'true', { text: 'null' }],
  ['2', '-9223372036854775808', '0.1', '"0x"', '""', '{"n":18446744073709551615,"a":[1,"x}"]}', 'false', { text: '' }],
  ['3', '18446744073709551615', '1e+300', 'null', '"quote \\" back\\\\ tab\\t ünï 🙂 </td>"', '[]', 'null', { text: 'quote " back\\ tab\t\n ünï 🙂 </td>' }],
  ['4', '9007199254740991', '-0.0', '"00"', `"${'x'.repeat(20000)}"`, `"${'é'.repeat(100)}"`, '0', { text: 'é'.repeat(70) }],
  ['5', null, null, null, null, null, null, null],
  [{ text: '6' }, { text: '9007199254740993' }, { text: '12345678901234567890.5' }, { text: 'x'.repeat(200) }, { text: '{"k":1}' }, { text: '[1]' }, { text: 'true' }, { text: '"' }],
  // Digits and the signs of numbers and times, odd and even counts of them, every symbol.
  [{ digits: '2024-05-01 10:20:30.123' }, { digits: '12' }, { digits: '-0.25' }, { digits: '2024-05-01T10:20:30+00:00' }, { digits: '0123456789-: .+T' }, { digits: ' 7 ' }, null, { digits: '00' }],
  // Integers about the ends of a varint's bytes, of a double's exact range and of 64 bits.
  ...[0n, -1n, 63n, -64n, 64n, 2n ** 48n - 1n, -(2n ** 48n), 2n ** 48n, 2n ** 53n - 1n, -(2n ** 53n) + 1n, 2n ** 53n, -(2n ** 53n) - 1n, 2n ** 63n - 1n, -(2n ** 63n)].map(
    (n, i): FrameCell[] => [{ int: BigInt(7 + i) }, { int: n }, null, null, null, null, null, null],
  ),
]

describe('row frames', () => {
  it('give every cell the value that the JSON form gives it, however the bytes are cut', () => {
    const bytes = framesOf(columns, cells, { tail: { affectedRows: 0, executionTimeMs: 7, primaryKeys: ['id'], tableName: 't' } })
    const want = cellsAsJson(columns, cells)
    expect(typeof want[0][1]).toBe('bigint')
    expect(want[0][4]).toBeNull()
    expect(want[1][4]).toBe('')
    expect(want[4][4]).toBeUndefined()
    expect(want[1][7]).toBe('')
    expect(want[5][1]).toBe('9007199254740993')
    expect(want[6]).toEqual(['2024-05-01 10:20:30.123', '12', '-0.25', '2024-05-01T10:20:30+00:00', '0123456789-: .+T', ' 7 ', undefined, '00'])
    expect(want.slice(7).map((row) => row[1])).toEqual([
      0, -1, 63, -64, 64, 2 ** 48 - 1, -(2 ** 48), 2 ** 48, 2 ** 53 - 1, -(2 ** 53) + 1, 2n ** 53n, -(2n ** 53n) - 1n, 2n ** 63n - 1n, -(2n ** 63n),
    ])
    const wanted = stringifyJson(want)
    // One byte at a time, in a few even steps, and cut once near each frame's edges or anywhere else.
    const cutsOf: number[][] = [1, 2, 5, 4096].map((step) => Array.from({ length: Math.ceil(bytes.length / step) - 1 }, (_, i) => (i + 1) * step))
    for (let at = 1; at < bytes.length; at += at < 300 || at > bytes.length - 300 ? 1 : 97) cutsOf.push([at])
    for (const cuts of cutsOf) {
      const { rows, reader } = read(bytes, cuts)
      expect(reader.closed).toBe(true)
      expect(stringifyJson(cellsOf(rows, columns.length))).toBe(wanted)
    }
    const whole = read(bytes, []).rows
    expect(cellsOf(whole, columns.length)).toEqual(want)
    // Row objects and the rows' JSON text hold the same values.
    const objects = want.map((row) => Object.fromEntries(columns.flatMap((name, i) => (row[i] === undefined ? [] : [[name, row[i]]]))))
    expect(Array.from({ length: whole.length }, (_, i) => whole.row(i))).toEqual(objects)
    expect(stringifyJson(parseJson(whole.toJson()))).toBe(stringifyJson(objects))
  })

  it('end with the members after the rows, or with the failure after them', () => {
    const tail = { affectedRows: 0, executionTimeMs: 12, primaryKeys: ['id'], tableName: 't', messages: ['note'] }
    const done = read(framesOf(columns, cells, { tail }), [])
    expect(done.reader.finish()).toEqual({ kind: 'result', fields: { columns, columnTypes: columns.map(() => 'T'), ...tail } })

    const failed = read(framesOf(columns, cells, { error: 'integer overflow' }), [])
    expect(failed.rows.length).toBe(cells.length)
    expect(failed.reader.finish()).toEqual({ kind: 'error', text: 'integer overflow' })

    // A reply cut anywhere before its last frame is no result.
    const whole = framesOf(columns, cells, { tail })
    for (const at of [3, 20, whole.length - 10, whole.length - 1]) {
      const cut = read(whole.slice(0, at), [])
      expect(cut.reader.closed).toBe(false)
      expect(() => cut.reader.finish()).toThrow('ended early')
    }
  })

  it('refuse lengths that do not add up to the cells, and rows out of their frame', () => {
    const frameOf = (rows: FrameCell[][]) => {
      const bytes = Array.from(framesOf(['a'], rows, null, rows.length))
      return { bytes, at: bytes.lastIndexOf(0x72) + 5 }
    }
    // The row frame: one row, one length byte, the row's starts, its length (2 bytes of JSON), its cell.
    const one = frameOf([['12']])
    expect(one.bytes.slice(one.at)).toEqual([1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0x31, 0x32])
    for (const [offset, value, error] of [
      [16, 12, 'differ'], // a length of 3 for a cell of 2 bytes
      [4, 200, 'short'], // more length bytes than the frame holds
      [0, 2, 'short'], // more rows than the frame holds
    ] as const) {
      const bytes = [...one.bytes]
      bytes[one.at + offset] = value
      expect(() => read(Uint8Array.from(bytes), [])).toThrow(error)
    }
    // Two rows whose starts run backwards.
    const two = frameOf([['12'], ['34']])
    two.bytes[two.at + 8 + 8 + 4] = 0
    two.bytes[two.at + 8 + 4] = 2
    expect(() => read(Uint8Array.from(two.bytes), [])).toThrow('order')
  })

  it('are told from JSON by their first byte', () => {
    expect(startsRowFrames(framesOf(['a'], [], null)[0])).toBe(true)
    expect(startsRowFrames(encoder.encode('{"ok":1}')[0])).toBe(false)
  })

  it('keep a repeated name in its first column, as a row object does', () => {
    // The core gives the first column of a name the last one's value, the others no cell.
    const { rows } = read(framesOf(['id', 'id', 'v'], [['7', null, '"x"']], { tail: {} }), [])
    expect(rows.row(0)).toEqual({ id: 7, v: 'x' })
    expect(rows.cell(0, 1)).toBe(7)
    expect(JSON.parse(rows.toJson())).toEqual([{ id: 7, v: 'x' }])
  })
})
