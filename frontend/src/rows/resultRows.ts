// The rows of a result set behind one small interface. A large result is kept
// packed: each cell's JSON text as UTF-8 bytes, one end offset per cell, a cell
// decoded only when it is read (what the grid shows at a time). Small results
// and listings keep their row objects. Both read the same way.
import { markRaw, shallowRef, toRaw, type ShallowRef } from 'vue'
import { parseJson, stringifyJson } from '../bridge/json'

export interface ResultRows {
  // Rows read so far; grows while a streamed result arrives (reactive).
  readonly length: number
  // False while rows are still arriving (reactive).
  readonly complete: boolean
  // The value of column `column` (its index in the result's columns) in row
  // `row`: as JSON.parse with exact big integers would give it; undefined
  // where the row has no such key.
  cell(row: number, column: number): unknown
  // Writes a cell after the core accepted an edit.
  setCell(row: number, column: number, value: unknown): void
  // A fresh object of one row's cells by column name.
  row(index: number): Record<string, unknown>
  // Every row as an object; meant for small sets and for handing a set on.
  toObjects(): Record<string, unknown>[]
  // The JSON text of the rows as the core wrote them: an array of objects.
  toJson(): string
  // Bumped at every change (rows added, a cell written), for views that redraw.
  readonly version: number
}

// One piece of packed rows as the JSON reply's reader hands it over.
export interface PackedPiece {
  rowCount: number
  // Cells' JSON texts, back to back in slot order, row after row.
  bytes: Uint8Array
  // End offset in `bytes` of each cell (rowCount x slots); a cell starts where
  // the one before it ends. An empty cell is a key the row did not have.
  ends: Uint32Array
}

// One rows frame as it came (bridge/rowFrames.ts): a varint per cell, row
// after row (0: no member, else four times the cell's length plus its form:
// CellForm; a Digits cell's length counts its symbols, two to a byte), then
// the cells back to back.
export interface FramedPiece {
  rowCount: number
  bytes: Uint8Array
  // Per row: where its first varint is, counted from `lengths`, and where its
  // first cell is, counted from `cells` (offsets in `bytes` of the first
  // row's). It may be a view of `bytes`.
  rows: Uint32Array
  lengths: number
  cells: number
}

export type RowsPiece = PackedPiece | FramedPiece

const decoder = new TextDecoder()
const encoder = new TextEncoder()
const INTEGER = /^-?\d+$/

function asciiText(bytes: Uint8Array, start: number, end: number): string {
  let s = ''
  for (let i = start; i < end; i++) s += String.fromCharCode(bytes[i])
  return s
}

// The value of one cell's JSON text, exactly as the bridge's parser reads it.
export function decodeCell(bytes: Uint8Array, start: number, end: number): unknown {
  if (start >= end) return undefined
  const c = bytes[start]
  if (c === 0x22) {
    let plain = true
    for (let i = start + 1; i < end - 1; i++) {
      if (bytes[i] === 0x5c) {
        plain = false
        break
      }
    }
    if (plain) return decoder.decode(bytes.subarray(start + 1, end - 1))
    return JSON.parse(decoder.decode(bytes.subarray(start, end)))
  }
  if (c === 0x6e) return null
  if (c === 0x74) return true
  if (c === 0x66) return false
  if (c === 0x7b || c === 0x5b) return parseJson(decoder.decode(bytes.subarray(start, end)))
  const text = asciiText(bytes, start, end)
  const n = Number(text)
  if (!Number.isSafeInteger(n) && INTEGER.test(text)) return BigInt(text)
  return n
}

// Column index -> the slot its values are kept in: the first column of that
// name, since a row object holds one value per name (the last one written).
export function slotsOf(columns: string[]): number[] {
  const first = new Map<string, number>()
  return columns.map((name, i) => {
    const at = first.get(name)
    if (at !== undefined) return at
    first.set(name, i)
    return i
  })
}

abstract class Counted {
  protected readonly tick: ShallowRef<number> = shallowRef(0)
  get version(): number {
    return this.tick.value
  }
  protected changed() {
    this.tick.value++
  }
}

// How a framed cell reads; a packed piece's cells are all JSON.
const enum CellForm {
  Json = 0,
  Text = 1,
  // A zigzag varint of a signed 64-bit integer.
  Integer = 2,
  // A string of DIGIT_SYMBOLS, each symbol its 4-bit index, two to a byte.
  Digits = 3,
}

const DIGIT_SYMBOLS = '0123456789-: .+T'
// A byte's two symbols.
const DIGIT_PAIRS = Array.from({ length: 256 }, (_, b) => DIGIT_SYMBOLS[b >> 4] + DIGIT_SYMBOLS[b & 15])

// The text of a Digits cell of `count` symbols.
function digitsCell(bytes: Uint8Array, start: number, count: number): string {
  let s = ''
  const whole = count >> 1
  for (let i = 0; i < whole; i++) s += DIGIT_PAIRS[bytes[start + i]]
  if (count & 1) s += DIGIT_SYMBOLS[bytes[start + whole] >> 4]
  return s
}

// An integer cell's value, as JSON.parse with exact big integers gives it.
function integerCell(bytes: Uint8Array, start: number): number | bigint {
  let n = 0
  let scale = 1
  let p = start
  for (; p < start + 7; p++) {
    const b = bytes[p]
    n += (b & 0x7f) * scale
    scale *= 0x80
    if (b < 0x80) return n % 2 === 1 ? -(n + 1) / 2 : n / 2
  }
  // Beyond 49 bits: exactly, as a big integer.
  let big = BigInt(n)
  let shift = 49n
  for (; ; p++, shift += 7n) {
    const b = bytes[p]
    big |= BigInt(b & 0x7f) << shift
    if (b < 0x80) break
  }
  const v = big & 1n ? -(big >> 1n) - 1n : big >> 1n
  return Number.isSafeInteger(Number(v)) ? Number(v) : v
}

// Fills `out` with the start and end in `piece.bytes` of each cell of the
// piece's row `r` and its CellForm (3 x width); for a Digits cell, its whole
// varint in place of the form, which also gives its count of symbols.
function cellSpans(piece: RowsPiece, r: number, width: number, out: Uint32Array) {
  if ('ends' in piece) {
    const ends = piece.ends
    let at = r * width
    let start = at === 0 ? 0 : ends[at - 1]
    for (let c = 0; c < width; c++, at++) {
      out[3 * c] = start
      out[3 * c + 1] = start = ends[at]
      out[3 * c + 2] = 0
    }
    return
  }
  const bytes = piece.bytes
  let p = piece.lengths + piece.rows[2 * r]
  let start = piece.cells + piece.rows[2 * r + 1]
  for (let c = 0; c < width; c++) {
    let b = bytes[p++]
    let n = b & 0x7f
    for (let scale = 0x80; b >= 0x80; scale *= 0x80) {
      b = bytes[p++]
      n += (b & 0x7f) * scale
    }
    const form = n % 4
    out[3 * c] = start
    if (form === CellForm.Digits) {
      out[3 * c + 1] = start += Math.ceil(Math.floor(n / 4) / 2)
      out[3 * c + 2] = n
    } else {
      out[3 * c + 1] = start += Math.floor(n / 4)
      out[3 * c + 2] = form
    }
  }
}

// The value of the cell `c` whose span `cellSpans` gave.
function spanValue(bytes: Uint8Array, spans: Uint32Array, c: number): unknown {
  const start = spans[3 * c]
  const end = spans[3 * c + 1]
  const form = spans[3 * c + 2]
  if (form === CellForm.Text) return decoder.decode(bytes.subarray(start, end))
  if (form === CellForm.Integer) return integerCell(bytes, start)
  if (form % 4 === CellForm.Digits) return digitsCell(bytes, start, Math.floor(form / 4))
  return decodeCell(bytes, start, end)
}

class PackedRows extends Counted implements ResultRows {
  private readonly pieces: RowsPiece[] = []
  private readonly starts: number[] = []
  private readonly slotOf: number[]
  private readonly width: number
  private count = 0
  private done = false
  // Cells written by edits, by row * width + slot.
  private readonly edits = new Map<number, unknown>()
  private last = 0
  private readonly spans: Uint32Array

  constructor(private readonly columns: string[]) {
    super()
    this.slotOf = slotsOf(columns)
    this.width = columns.length
    this.spans = new Uint32Array(3 * this.width)
    markRaw(this)
  }

  get length(): number {
    void this.tick.value
    return this.count
  }

  get complete(): boolean {
    void this.tick.value
    return this.done
  }

  // Views redraw once for all the pieces of one call.
  append(...pieces: RowsPiece[]) {
    let added = 0
    for (const piece of pieces) {
      if (piece.rowCount === 0) continue
      this.starts.push(this.count)
      this.pieces.push(piece)
      this.count += piece.rowCount
      added++
    }
    if (added > 0) this.changed()
  }

  finish() {
    this.done = true
    this.changed()
  }

  // Bytes held, for the benchmark's account of memory outside the JS heap:
  // whole buffers, as pieces kept in the chunks they came in share them.
  byteSize(): number {
    const buffers = new Set<ArrayBufferLike>()
    for (const p of this.pieces) {
      buffers.add(p.bytes.buffer)
      buffers.add(('ends' in p ? p.ends : p.rows).buffer)
    }
    let n = 0
    for (const b of buffers) n += b.byteLength
    return n
  }

  private pieceOf(row: number): number {
    const starts = this.starts
    const guess = this.last
    if (guess < starts.length && starts[guess] <= row && (guess + 1 === starts.length || starts[guess + 1] > row)) return guess
    let lo = 0
    let hi = starts.length - 1
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1
      if (starts[mid] <= row) lo = mid
      else hi = mid - 1
    }
    this.last = lo
    return lo
  }

  cell(row: number, column: number): unknown {
    if (row < 0 || row >= this.count || column < 0 || column >= this.width) return undefined
    const slot = this.slotOf[column]
    const key = row * this.width + slot
    if (this.edits.size > 0 && this.edits.has(key)) return this.edits.get(key)
    const index = this.pieceOf(row)
    const piece = this.pieces[index]
    const r = row - this.starts[index]
    if ('ends' in piece) {
      const at = r * this.width + slot
      const start = at === 0 ? 0 : piece.ends[at - 1]
      return decodeCell(piece.bytes, start, piece.ends[at])
    }
    cellSpans(piece, r, slot + 1, this.spans)
    return spanValue(piece.bytes, this.spans, slot)
  }

  setCell(row: number, column: number, value: unknown) {
    if (row < 0 || row >= this.count || column < 0 || column >= this.width) return
    this.edits.set(row * this.width + this.slotOf[column], value)
    this.changed()
  }

  // One pass over the row's lengths for all its cells.
  row(index: number): Record<string, unknown> {
    const out: Record<string, unknown> = {}
    if (index < 0 || index >= this.count) return out
    const at = this.pieceOf(index)
    const piece = this.pieces[at]
    const spans = this.spans
    cellSpans(piece, index - this.starts[at], this.width, spans)
    const edited = this.edits.size > 0
    for (let c = 0; c < this.width; c++) {
      if (this.slotOf[c] !== c) continue
      const key = index * this.width + c
      const v = edited && this.edits.has(key) ? this.edits.get(key) : spanValue(piece.bytes, spans, c)
      if (v !== undefined) out[this.columns[c]] = v
    }
    return out
  }

  toObjects(): Record<string, unknown>[] {
    const out: Record<string, unknown>[] = []
    for (let i = 0; i < this.count; i++) out.push(this.row(i))
    return out
  }

  // Written from the cells' own bytes, so no row object is made.
  toJson(): string {
    const keys = this.columns.map((name) => encoder.encode(JSON.stringify(name) + ':'))
    let total = 2
    for (const p of this.pieces) total += p.bytes.byteLength + p.rowCount * 3
    for (let c = 0; c < this.width; c++) if (this.slotOf[c] === c) total += keys[c].length * this.count
    let out = new Uint8Array(total + 64)
    let size = 0
    const put = (bytes: Uint8Array, start = 0, end = bytes.length) => {
      const n = end - start
      if (size + n > out.length) {
        const grown = new Uint8Array(Math.max(out.length * 2, size + n))
        grown.set(out.subarray(0, size))
        out = grown
      }
      out.set(bytes.subarray(start, end), size)
      size += n
    }
    const mark = (byte: number) => put(Uint8Array.of(byte))
    mark(0x5b)
    const spans = this.spans
    for (let pi = 0; pi < this.pieces.length; pi++) {
      const piece = this.pieces[pi]
      const first = this.starts[pi]
      for (let r = 0; r < piece.rowCount; r++) {
        if (first + r > 0) mark(0x2c)
        mark(0x7b)
        let written = 0
        cellSpans(piece, r, this.width, spans)
        for (let c = 0; c < this.width; c++) {
          if (this.slotOf[c] !== c) continue
          const key = (first + r) * this.width + c
          const edited = this.edits.size > 0 && this.edits.has(key)
          const start = spans[3 * c]
          const end = spans[3 * c + 1]
          const form = spans[3 * c + 2]
          if (!edited && form === CellForm.Json && start === end) continue
          if (written++ > 0) mark(0x2c)
          put(keys[c])
          if (edited) put(encoder.encode(stringifyJson(this.edits.get(key)) ?? 'null'))
          else if (form === CellForm.Text) put(encoder.encode(JSON.stringify(decoder.decode(piece.bytes.subarray(start, end)))))
          else if (form === CellForm.Integer) put(encoder.encode(String(integerCell(piece.bytes, start))))
          // Its symbols need no escapes.
          else if (form % 4 === CellForm.Digits) put(encoder.encode(`"${digitsCell(piece.bytes, start, Math.floor(form / 4))}"`))
          else put(piece.bytes, start, end)
        }
        mark(0x7d)
      }
    }
    mark(0x5d)
    return decoder.decode(out.subarray(0, size))
  }
}

class ObjectRows extends Counted implements ResultRows {
  readonly complete = true
  constructor(
    private readonly columns: string[],
    private readonly objects: Record<string, unknown>[],
  ) {
    super()
    markRaw(this)
  }
  get length(): number {
    void this.tick.value
    return this.objects.length
  }
  cell(row: number, column: number): unknown {
    const name = this.columns[column]
    const object = this.objects[row]
    return object === undefined || name === undefined ? undefined : object[name]
  }
  setCell(row: number, column: number, value: unknown) {
    const object = this.objects[row]
    const name = this.columns[column]
    if (object === undefined || name === undefined) return
    object[name] = value
    this.changed()
  }
  row(index: number): Record<string, unknown> {
    return { ...(this.objects[index] ?? {}) }
  }
  toObjects(): Record<string, unknown>[] {
    return this.objects
  }
  toJson(): string {
    return stringifyJson(this.objects)
  }
}

export type { PackedRows }

export function packedRows(columns: string[]): PackedRows {
  return new PackedRows(columns)
}

export function objectRows(columns: string[], objects: Record<string, unknown>[]): ResultRows {
  return new ObjectRows(columns, objects)
}

export function isResultRows(value: unknown): value is ResultRows {
  return value instanceof PackedRows || value instanceof ObjectRows
}

const wrapped = new WeakMap<object, ResultRows>()

// The rows of a result as the interface, whichever form the result carries;
// an array of row objects gets one wrapper for its lifetime.
export function rowsOf(result: { columns: string[]; rows: unknown }): ResultRows {
  const rows = toRaw(result.rows)
  if (isResultRows(rows)) return rows
  if (!Array.isArray(rows)) return objectRows(result.columns ?? [], [])
  let made = wrapped.get(rows)
  if (!made) {
    made = objectRows(toRaw(result.columns) ?? [], rows as Record<string, unknown>[])
    wrapped.set(rows, made)
  }
  return made
}
