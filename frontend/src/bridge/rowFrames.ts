// Reads a result set that the core sends as row frames (the form this page
// asks for): the columns once, then frames of rows that give each cell's
// length before the cells. A frame's bytes are copied once, into a buffer of
// their own as they arrive, and become a packed piece (see
// rows/resultRows.ts) as they are: the frame says where each row's lengths
// and cells start, so no row is read here, only the last one checked. Each
// cell is its value's compact JSON text, a string's own text (or its symbols
// two to a byte, for digits and the signs of numbers and times) or an
// integer's varint, decoded only when the grid shows it. Nothing of a pushed chunk is
// kept, so the caller may read the next bytes into the same buffer.
//
// The bytes: the magic 00 'K' 'R' 04, then frames of a kind byte, the
// payload's length (4 bytes, little-endian) and the payload: 'h' the head
// {"columns","columnTypes"} as JSON; 'r' the row count and the lengths' size
// in bytes (4 bytes each, little-endian), per row where its lengths and its
// cells start counted from the first row's (4 bytes each), a varint per cell
// (0: no member; else four times its length plus its form: 0 JSON, 1 a
// string's text, 2 a zigzag varint integer, 3 a string of digits and the
// signs of numbers and times two to a byte, whose length counts its
// symbols), then the cells back to back; 't'
// the members after the rows as JSON, which ends the result; 'e' the
// failure's text, which ends it as an error. A reply that stops before its
// end is cut.
import { parseJson } from './json'
import type { FramedPiece } from '../rows/resultRows'
import type { ReplyEnd, ReplyHead } from './replyScanner'

export const ROW_FRAMES_TYPE = 'application/x-kavrin-rows'
const MAGIC = [0x00, 0x4b, 0x52, 0x04]
const HEADER_BYTES = 5

const decoder = new TextDecoder()

// Whether a reply's first byte opens row frames rather than JSON.
export function startsRowFrames(firstByte: number): boolean {
  return firstByte === MAGIC[0]
}

function bad(what: string): never {
  throw new SyntaxError(`The rows of the core are not readable: ${what}`)
}

export class RowFrameReader {
  private magicSeen = 0
  // The frame being read: its header so far, then its payload.
  private readonly header = new Uint8Array(HEADER_BYTES)
  private headerHeld = 0
  private kind = 0
  private payload: Uint8Array | null = null
  private payloadHeld = 0
  private width = -1
  private fields: Record<string, unknown> = {}
  private end: ReplyEnd | null = null
  private pieces: FramedPiece[] = []
  private rowsPending = 0
  private bytesPending = 0

  // Called once the columns are known, before the first row.
  onHead: (head: ReplyHead) => void = () => {}

  push(chunk: Uint8Array) {
    let p = 0
    while (p < chunk.length && !this.end) {
      if (this.magicSeen < MAGIC.length) {
        if (chunk[p++] !== MAGIC[this.magicSeen++]) bad('unknown form')
        continue
      }
      if (this.payload === null) {
        const n = Math.min(HEADER_BYTES - this.headerHeld, chunk.length - p)
        this.header.set(chunk.subarray(p, p + n), this.headerHeld)
        this.headerHeld += n
        p += n
        if (this.headerHeld < HEADER_BYTES) return
        const h = this.header
        this.kind = h[0]
        this.payload = new Uint8Array((h[1] | (h[2] << 8) | (h[3] << 16)) + h[4] * 0x1000000)
        this.payloadHeld = 0
        this.headerHeld = 0
      }
      const n = Math.min(this.payload.length - this.payloadHeld, chunk.length - p)
      this.payload.set(chunk.subarray(p, p + n), this.payloadHeld)
      this.payloadHeld += n
      p += n
      if (this.payloadHeld === this.payload.length) {
        const payload = this.payload
        this.payload = null
        this.frame(this.kind, payload)
      }
    }
  }

  // Frames are read as soon as they are whole: nothing waits here.
  drain() {}

  // True once the frame that ends the result has been read.
  get closed(): boolean {
    return this.end !== null
  }

  finish(): ReplyEnd {
    if (!this.end) throw new SyntaxError('The reply of the core ended early')
    return this.end
  }

  // The pieces read since the last call.
  takeRows(): FramedPiece[] {
    const out = this.pieces
    this.pieces = []
    this.rowsPending = 0
    this.bytesPending = 0
    return out
  }

  get pendingRows(): number {
    return this.rowsPending
  }

  get pendingBytes(): number {
    return this.bytesPending
  }

  private frame(kind: number, payload: Uint8Array) {
    switch (kind) {
      case 0x68: {
        // 'h'
        const head = parseJson(decoder.decode(payload)) as { columns?: unknown; columnTypes?: unknown }
        const columns = Array.isArray(head?.columns) ? head.columns.map(String) : []
        const columnTypes = Array.isArray(head?.columnTypes) ? head.columnTypes.map(String) : []
        this.width = columns.length
        this.fields = { columns, columnTypes }
        this.onHead({ columns, columnTypes })
        return
      }
      case 0x72: {
        // 'r'
        if (this.width < 0) bad('rows before their columns')
        this.rows(payload)
        return
      }
      case 0x74: {
        // 't'
        const tail = parseJson(decoder.decode(payload))
        if (!tail || typeof tail !== 'object') bad('no members after the rows')
        for (const [key, value] of Object.entries(tail)) {
          Object.defineProperty(this.fields, key, { value, writable: true, enumerable: true, configurable: true })
        }
        this.end = { kind: 'result', fields: this.fields }
        return
      }
      case 0x65:
        // 'e'
        this.end = { kind: 'error', text: decoder.decode(payload) }
        return
      default:
        bad(`a frame of kind ${kind}`)
    }
  }

  // The frame's own table of where each row's lengths and cells start; the
  // cells stay as they came. The table is checked to run forward within the
  // frame, and the last row to end where the frame's parts end.
  private rows(payload: Uint8Array) {
    if (payload.length < 8) bad('a frame cut short')
    const rowCount = u32(payload, 0)
    const lengthsBytes = u32(payload, 4)
    const lengths = 8 + 8 * rowCount
    const cells = lengths + lengthsBytes
    if (cells > payload.length) bad('a frame cut short')
    const rows = rowTable(payload, rowCount)
    let lastLengths = 0
    let lastCells = 0
    for (let i = 0; i < rows.length; i += 2) {
      if (rows[i] < lastLengths || rows[i + 1] < lastCells) bad('rows out of order')
      lastLengths = rows[i]
      lastCells = rows[i + 1]
    }
    if (rowCount > 0) {
      let p = lengths + lastLengths
      let cellsLength = 0
      for (let c = 0; c < this.width; c++) {
        let n = 0
        let scale = 1
        for (;;) {
          if (p >= cells) bad('cells and their lengths differ')
          const b = payload[p++]
          n += (b & 0x7f) * scale
          if (b < 0x80) break
          scale *= 0x80
        }
        cellsLength += n % 4 === 3 ? Math.ceil(Math.floor(n / 4) / 2) : Math.floor(n / 4)
      }
      if (p !== cells || cells + lastCells + cellsLength !== payload.length) bad('cells and their lengths differ')
    } else if (cells !== payload.length) bad('cells and their lengths differ')
    this.pieces.push({ rowCount, bytes: payload, rows, lengths, cells })
    this.rowsPending += rowCount
    this.bytesPending += payload.length
  }
}

function u32(bytes: Uint8Array, at: number): number {
  return (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16)) + bytes[at + 3] * 0x1000000
}

const LITTLE_ENDIAN = new Uint8Array(Uint32Array.of(1).buffer)[0] === 1

// The frame's row table, in place where it can be: the payload is a buffer of
// its own, so the table that starts 8 bytes in is aligned.
function rowTable(payload: Uint8Array, rowCount: number): Uint32Array {
  const at = payload.byteOffset + 8
  if (LITTLE_ENDIAN && at % 4 === 0) return new Uint32Array(payload.buffer, at, 2 * rowCount)
  const table = new Uint32Array(2 * rowCount)
  for (let i = 0; i < table.length; i++) table[i] = u32(payload, 8 + 4 * i)
  return table
}
