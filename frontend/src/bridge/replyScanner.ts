// Reads a command's reply ({"ok": value} or {"err": text}) as its bytes
// arrive. When the value is a result set, its rows are cut out one by one
// without building an object per row: each cell's JSON text is copied into a
// packed piece (see rows/resultRows.ts) that the page decodes cell by cell.
// Anything else is kept and parsed whole at the end.
import { parseJson } from './json'

export interface ReplyHead {
  columns: string[]
  columnTypes: string[]
}

export interface RowPiece {
  rowCount: number
  bytes: Uint8Array
  ends: Uint32Array
}

export type ReplyEnd =
  | { kind: 'result'; fields: Record<string, unknown> }
  | { kind: 'value'; value: unknown }
  | { kind: 'error'; text: string }

const decoder = new TextDecoder()
const encoder = new TextEncoder()

const QUOTE = 0x22
const BACKSLASH = 0x5c
const COMMA = 0x2c
const COLON = 0x3a
const OPEN_OBJECT = 0x7b
const CLOSE_OBJECT = 0x7d
const OPEN_ARRAY = 0x5b
const CLOSE_ARRAY = 0x5d

const SCAN_BYTES = 256 << 10
// Rows longer than this (a large text or document in a cell) take the general path.
const PLAIN_ROW_BYTES = 1 << 20

const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09

// Where a string that opens at `p` ends (after its closing quote), or -1.
function stringEnd(b: Uint8Array, p: number): number {
  let q = p + 1
  for (;;) {
    const i = b.indexOf(QUOTE, q)
    if (i < 0) return -1
    let k = i - 1
    while (b[k] === BACKSLASH) k--
    if ((i - 1 - k) % 2 === 0) return i + 1
    q = i + 1
  }
}

// Where the value that starts at `p` ends, or -1 when it goes on past the
// bytes at hand. A number or word only ends at a delimiter, so one that
// reaches the end of the bytes counts as unfinished unless `last`.
function valueEnd(b: Uint8Array, p: number, last: boolean): number {
  const c = b[p]
  if (c === QUOTE) return stringEnd(b, p)
  if (c === OPEN_OBJECT || c === OPEN_ARRAY) {
    let depth = 0
    let q = p
    while (q < b.length) {
      const d = b[q]
      if (d === QUOTE) {
        q = stringEnd(b, q)
        if (q < 0) return -1
        continue
      }
      if (d === OPEN_OBJECT || d === OPEN_ARRAY) depth++
      else if (d === CLOSE_OBJECT || d === CLOSE_ARRAY) {
        depth--
        if (depth === 0) return q + 1
      }
      q++
    }
    return -1
  }
  let q = p
  while (q < b.length) {
    const d = b[q]
    if (d === COMMA || d === CLOSE_OBJECT || d === CLOSE_ARRAY || isSpace(d)) return q
    q++
  }
  return last ? q : -1
}

class Incomplete {}
const INCOMPLETE = new Incomplete()

function bad(): never {
  throw new SyntaxError('The reply of the core is not valid JSON')
}

// Growable output of one piece.
class PieceWriter {
  bytes = new Uint8Array(1 << 16)
  ends = new Uint32Array(1 << 12)
  size = 0
  cells = 0
  rows = 0

  cell(src: Uint8Array, start: number, end: number) {
    const n = end - start
    this.reserve(n, 1)
    if (n > 0) {
      if (n < 32) for (let i = 0; i < n; i++) this.bytes[this.size + i] = src[start + i]
      else this.bytes.set(src.subarray(start, end), this.size)
    }
    this.size += n
    this.ends[this.cells++] = this.size
  }

  // Room for `bytes` more bytes and `cells` more cells, so a row can be
  // written without a check per cell.
  reserve(bytes: number, cells: number) {
    if (this.size + bytes > this.bytes.length) {
      let cap = this.bytes.length * 2
      while (cap < this.size + bytes) cap *= 2
      const grown = new Uint8Array(cap)
      grown.set(this.bytes.subarray(0, this.size))
      this.bytes = grown
    }
    if (this.cells + cells > this.ends.length) {
      let cap = this.ends.length * 2
      while (cap < this.cells + cells) cap *= 2
      const grown = new Uint32Array(cap)
      grown.set(this.ends.subarray(0, this.cells))
      this.ends = grown
    }
  }

  take(): RowPiece {
    // Copies to fit, so the piece holds no spare room.
    const piece = { rowCount: this.rows, bytes: this.bytes.slice(0, this.size), ends: this.ends.slice(0, this.cells) }
    this.size = 0
    this.cells = 0
    this.rows = 0
    return piece
  }
}

const enum State {
  Start,
  Envelope,
  Whole,
  ResultFields,
  Rows,
  AfterResult,
}

export class ReplyScanner {
  private buf: Uint8Array = new Uint8Array(0)
  private pos = 0
  private waiting: Uint8Array[] = []
  private waitingBytes = 0
  private state = State.Start
  // Every byte so far, while the reply may have to be parsed whole.
  private whole: Uint8Array[] = []
  private fields: Record<string, unknown> = {}
  private head: ReplyHead | null = null
  private slotKeys: Uint8Array[] = []
  // The bytes before each value of a row as the core writes it ('"id":',
  // then ',"name":', ...); null when two columns share a name.
  private plainKeys: Uint8Array[] | null = null
  private slotOfName = new Map<string, number>()
  private pairSlot: number[] = []
  private cellStart = new Int32Array(0)
  private cellEnd = new Int32Array(0)
  private out = new PieceWriter()
  private scannedRows = false

  // Called once the columns are known, before the first row.
  onHead: (head: ReplyHead) => void = () => {}

  // Takes the next bytes of the reply.
  push(chunk: Uint8Array) {
    if (this.state === State.Whole || this.state === State.Start || this.state === State.Envelope) this.whole.push(chunk)
    if (this.state === State.Whole) return
    this.waiting.push(chunk)
    this.waitingBytes += chunk.length
    // A unit cut by a piece's end is scanned again only once at least as many
    // new bytes have come as were left over, so a huge cell costs linear time;
    // once the first rows are out, bytes are taken in runs of some size, as
    // each scan has a cost of its own.
    const wanted = Math.max(this.buf.length - this.pos, this.scannedRows ? SCAN_BYTES : 0)
    if (this.waitingBytes < wanted) return
    this.scan(false)
  }

  // Scans the bytes that wait, however few: rows that come slowly are shown
  // without waiting for a run of them.
  drain() {
    if (this.state !== State.Whole && this.waitingBytes > 0) this.scan(false)
  }

  // The reply is complete; answers how it ended.
  finish(): ReplyEnd {
    if (this.state !== State.Whole) this.scan(true)
    if (this.state === State.Whole) return this.parseWhole()
    if (this.state !== State.AfterResult) throw new SyntaxError('The reply of the core ended early')
    return this.failure() ?? { kind: 'result', fields: this.fields }
  }

  // A result whose statement failed after its first rows went out is closed
  // and followed by the failure: {"ok":{...},"err":text}. The failure is the answer.
  private failure(): ReplyEnd | null {
    const rest = decoder.decode(this.buf.subarray(this.pos)).trim()
    if (rest === '}' || rest === '') return null
    if (!rest.startsWith(',')) bad()
    const tail = parseJson('{' + rest.slice(1)) as { err?: unknown }
    return tail && typeof tail === 'object' && 'err' in tail ? { kind: 'error', text: String(tail.err) } : null
  }

  // True once a result's reply has closed, which the bytes show before the
  // stream that carries them says so (Chromium tells the end of a large
  // reply some 40 ms after its last byte).
  get closed(): boolean {
    if (this.state !== State.AfterResult) return false
    this.gather()
    const b = this.buf
    let p = this.pos
    while (p < b.length && isSpace(b[p])) p++
    if (p >= b.length || b[p] !== CLOSE_OBJECT) return false
    p++
    while (p < b.length && isSpace(b[p])) p++
    return p === b.length
  }

  // The rows read since the last call, if any.
  takeRows(): RowPiece | null {
    return this.out.rows > 0 ? this.out.take() : null
  }

  get pendingRows(): number {
    return this.out.rows
  }

  get pendingBytes(): number {
    return this.out.size
  }

  private gather() {
    if (this.waiting.length === 0) return
    const rest = this.buf.length - this.pos
    if (rest === 0 && this.waiting.length === 1) {
      this.buf = this.waiting[0]
    } else {
      const joined = new Uint8Array(rest + this.waitingBytes)
      joined.set(this.buf.subarray(this.pos), 0)
      let at = rest
      for (const w of this.waiting) {
        joined.set(w, at)
        at += w.length
      }
      this.buf = joined
    }
    this.pos = 0
    this.waiting = []
    this.waitingBytes = 0
  }

  private space(p: number): number {
    const b = this.buf
    while (p < b.length && isSpace(b[p])) p++
    if (p >= b.length) throw INCOMPLETE
    return p
  }

  private scan(last: boolean) {
    this.gather()
    try {
      for (;;) {
        const before = this.state
        this.step(last)
        if (this.state === State.Whole || this.state === State.AfterResult) return
        if (before === this.state && this.state !== State.Rows && this.state !== State.ResultFields) return
      }
    } catch (e) {
      if (e !== INCOMPLETE) throw e
    }
  }

  private step(last: boolean) {
    const b = this.buf
    switch (this.state) {
      case State.Start: {
        const p = this.space(this.pos)
        if (b[p] !== OPEN_OBJECT) bad()
        this.pos = p + 1
        this.state = State.Envelope
        return
      }
      case State.Envelope: {
        let p = this.space(this.pos)
        const keyEnd = stringEnd(b, p)
        if (b[p] !== QUOTE || keyEnd < 0) {
          if (b[p] !== QUOTE) bad()
          throw INCOMPLETE
        }
        const key = decoder.decode(b.subarray(p + 1, keyEnd - 1))
        p = this.space(keyEnd)
        if (b[p] !== COLON) bad()
        p = this.space(p + 1)
        if (key === 'ok' && b[p] === OPEN_OBJECT) {
          this.pos = p + 1
          this.whole = []
          this.state = State.ResultFields
        } else {
          this.state = State.Whole
        }
        return
      }
      case State.ResultFields: {
        let p = this.space(this.pos)
        const c = b[p]
        if (c === COMMA) {
          this.pos = p + 1
          return
        }
        if (c === CLOSE_OBJECT) {
          this.pos = p + 1
          this.state = State.AfterResult
          return
        }
        if (c !== QUOTE) bad()
        const keyEnd = stringEnd(b, p)
        if (keyEnd < 0) throw INCOMPLETE
        const key = JSON.parse(decoder.decode(b.subarray(p, keyEnd))) as string
        p = this.space(keyEnd)
        if (b[p] !== COLON) bad()
        p = this.space(p + 1)
        if (key === 'rows' && b[p] === OPEN_ARRAY) {
          this.startRows()
          this.pos = p + 1
          this.state = State.Rows
          return
        }
        const end = valueEnd(b, p, last)
        if (end < 0) throw INCOMPLETE
        Object.defineProperty(this.fields, key, {
          value: parseJson(decoder.decode(b.subarray(p, end))),
          writable: true,
          enumerable: true,
          configurable: true,
        })
        this.pos = end
        return
      }
      case State.Rows:
        this.rows()
        return
      default:
        return
    }
  }

  private startRows() {
    const columns = Array.isArray(this.fields.columns) ? (this.fields.columns as unknown[]).map(String) : []
    const types = Array.isArray(this.fields.columnTypes) ? (this.fields.columnTypes as unknown[]).map(String) : []
    this.head = { columns, columnTypes: types }
    this.slotOfName.clear()
    this.pairSlot = columns.map((name, i) => {
      const at = this.slotOfName.get(name)
      if (at !== undefined) return at
      this.slotOfName.set(name, i)
      return i
    })
    this.slotKeys = columns.map((name) => encoder.encode(JSON.stringify(name)))
    const unique = this.slotOfName.size === columns.length
    this.plainKeys = unique && columns.length > 0 ? columns.map((name, i) => encoder.encode((i > 0 ? ',' : '') + JSON.stringify(name) + ':')) : null
    this.cellStart = new Int32Array(columns.length).fill(-1)
    this.cellEnd = new Int32Array(columns.length)
    this.onHead(this.head)
  }

  // The slot of the key at [start, end), expected to be the pair-th column.
  private slotOf(start: number, end: number, pair: number): number {
    const b = this.buf
    const expected = this.slotKeys[pair]
    if (expected !== undefined && expected.length === end - start) {
      let same = true
      for (let i = 0; i < expected.length; i++) {
        if (b[start + i] !== expected[i]) {
          same = false
          break
        }
      }
      if (same) return this.pairSlot[pair]
    }
    const name = JSON.parse(decoder.decode(b.subarray(start, end))) as string
    return this.slotOfName.get(name) ?? -1
  }

  private rows() {
    const b = this.buf
    const width = this.pairSlot.length
    const starts = this.cellStart
    const ends = this.cellEnd
    let p = this.pos
    for (;;) {
      while (p < b.length && isSpace(b[p])) p++
      if (p >= b.length) {
        this.pos = p
        throw INCOMPLETE
      }
      const c = b[p]
      if (c === COMMA) {
        p++
        continue
      }
      if (c === CLOSE_ARRAY) {
        this.pos = p + 1
        this.state = State.ResultFields
        return
      }
      if (c !== OPEN_OBJECT) bad()
      if (this.plainKeys) {
        const q = this.plainRow(p)
        if (q > 0) {
          this.scannedRows = true
          p = q
          this.pos = p
          continue
        }
      }
      // One row: its pairs' value spans by slot, copied once the row is whole.
      const rowStart = p
      let q = p + 1
      let pair = 0
      let closed = false
      while (q < b.length) {
        const d = b[q]
        if (d === CLOSE_OBJECT) {
          q++
          closed = true
          break
        }
        if (d === COMMA || isSpace(d)) {
          q++
          continue
        }
        if (d !== QUOTE) bad()
        const keyEnd = stringEnd(b, q)
        if (keyEnd < 0) break
        let v = keyEnd
        while (v < b.length && isSpace(b[v])) v++
        if (v >= b.length) break
        if (b[v] !== COLON) bad()
        v++
        while (v < b.length && isSpace(b[v])) v++
        if (v >= b.length) break
        const vEnd = valueEnd(b, v, false)
        if (vEnd < 0) break
        const slot = this.slotOf(q, keyEnd, pair++)
        if (slot >= 0) {
          starts[slot] = v
          ends[slot] = vEnd
        }
        q = vEnd
      }
      if (!closed) {
        starts.fill(-1)
        this.pos = rowStart
        throw INCOMPLETE
      }
      const out = this.out
      // Every column gets its cell; a repeated name's later columns stay
      // empty and read the first one's slot.
      for (let s = 0; s < width; s++) {
        if (starts[s] >= 0) out.cell(b, starts[s], ends[s])
        else out.cell(b, 0, 0)
        starts[s] = -1
      }
      out.rows++
      this.scannedRows = true
      p = q
      this.pos = p
    }
  }

  // A row as the core writes it: every column's key in order, no spaces.
  // Its cells are copied while they are scanned; answers where the row ends,
  // or -1 (nothing kept) for any other row, one cut by the bytes' end or one
  // longer than PLAIN_ROW_BYTES, which the general path then reads.
  private plainRow(rowStart: number): number {
    const b = this.buf
    // The row is read up to `n` only; its cells, never longer than the row,
    // then fit in the room reserved.
    const n = Math.min(b.length, rowStart + PLAIN_ROW_BYTES)
    const keys = this.plainKeys!
    const width = keys.length
    const out = this.out
    out.reserve(n - rowStart, width)
    const bytes = out.bytes
    const ends = out.ends
    let size = out.size
    let cells = out.cells
    let q = rowStart + 1
    for (let i = 0; i < width; i++) {
      const key = keys[i]
      const k = key.length
      if (q + k > n) return -1
      for (let j = 0; j < k; j++) if (b[q + j] !== key[j]) return -1
      q += k
      if (q >= n) return -1
      const c = b[q]
      let e = q + 1
      if (c === QUOTE) {
        bytes[size++] = c
        for (;;) {
          if (e >= n) return -1
          const d = b[e++]
          bytes[size++] = d
          if (d === QUOTE) break
          if (d === BACKSLASH) {
            if (e >= n) return -1
            bytes[size++] = b[e++]
          }
        }
      } else if (c === OPEN_OBJECT || c === OPEN_ARRAY) {
        e = valueEnd(b, q, false)
        if (e < 0 || e > n) return -1
        bytes.set(b.subarray(q, e), size)
        size += e - q
      } else {
        bytes[size++] = c
        for (;;) {
          if (e >= n) return -1
          const d = b[e]
          if (d === COMMA || d === CLOSE_OBJECT) break
          if (d === CLOSE_ARRAY || isSpace(d)) return -1
          bytes[size++] = d
          e++
        }
      }
      ends[cells++] = size
      q = e
    }
    if (q >= n || b[q] !== CLOSE_OBJECT) return -1
    out.size = size
    out.cells = cells
    out.rows++
    return q + 1
  }

  private parseWhole(): ReplyEnd {
    let size = 0
    for (const w of this.whole) size += w.length
    const all = new Uint8Array(size)
    let at = 0
    for (const w of this.whole) {
      all.set(w, at)
      at += w.length
    }
    this.whole = []
    const body = parseJson(decoder.decode(all)) as { ok?: unknown; err?: unknown }
    if (body && typeof body === 'object' && 'err' in body) return { kind: 'error', text: String(body.err) }
    return { kind: 'value', value: body?.ok ?? null }
  }
}
