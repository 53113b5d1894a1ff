// Reads a result set that the core sends as row frames (the form this page
// asks for): the columns once, then frames of rows that give each cell's
// length before the cells, so a frame becomes a packed piece (see
// rows/resultRows.ts) by one pass over its lengths and one copy of its
// cells, without reading the cells' bytes. Each cell is its value's compact
// JSON text, decoded only when the grid shows it.
//
// The bytes: the magic 00 'K' 'R' 01, then frames of a kind byte, the
// payload's length (4 bytes, little-endian) and the payload: 'h' the head
// {"columns","columnTypes"} as JSON; 'r' a varint row count, a varint length
// per cell, then the cells back to back; 't' the members after the rows as
// JSON, which ends the result; 'e' the failure's text, which ends it as an
// error. A reply that stops before its end is cut.
import { parseJson } from './json'
import type { ReplyEnd, ReplyHead, RowPiece } from './replyScanner'

export const ROW_FRAMES_TYPE = 'application/x-kavrin-rows'
const MAGIC = [0x00, 0x4b, 0x52, 0x01]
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
  private chunks: Uint8Array[] = []
  // Bytes waiting in `chunks`, and how far the first chunk has been read.
  private held = 0
  private offset = 0
  private magicSeen = false
  private width = -1
  private fields: Record<string, unknown> = {}
  private end: ReplyEnd | null = null
  private pieces: RowPiece[] = []
  private rowsPending = 0
  private bytesPending = 0

  // Called once the columns are known, before the first row.
  onHead: (head: ReplyHead) => void = () => {}

  push(chunk: Uint8Array) {
    if (this.end) return
    if (chunk.length === 0) return
    this.chunks.push(chunk)
    this.held += chunk.length
    this.read()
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
  takeRows(): RowPiece[] {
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

  // Copies the next `n` waiting bytes into `into` (or a new array) and consumes them.
  private take(n: number, into = new Uint8Array(n)): Uint8Array {
    let at = 0
    while (at < n) {
      const first = this.chunks[0]
      const part = Math.min(n - at, first.length - this.offset)
      into.set(first.subarray(this.offset, this.offset + part), at)
      at += part
      this.offset += part
      if (this.offset === first.length) {
        this.chunks.shift()
        this.offset = 0
      }
    }
    this.held -= n
    return into
  }

  // The byte `i` places past the read position, without consuming it.
  private peek(i: number): number {
    let k = 0
    let at = this.offset + i
    while (at >= this.chunks[k].length) {
      at -= this.chunks[k].length
      k++
    }
    return this.chunks[k][at]
  }

  private read() {
    if (!this.magicSeen) {
      if (this.held < MAGIC.length) return
      const magic = this.take(MAGIC.length)
      if (MAGIC.some((b, i) => magic[i] !== b)) bad('unknown form')
      this.magicSeen = true
    }
    while (!this.end && this.held >= HEADER_BYTES) {
      const size = (this.peek(1) | (this.peek(2) << 8) | (this.peek(3) << 16)) + this.peek(4) * 0x1000000
      if (this.held < HEADER_BYTES + size) return
      const kind = this.peek(0)
      this.take(HEADER_BYTES)
      this.frame(kind, this.take(size))
    }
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

  // The cells' ends from their lengths; the cells themselves stay as they came.
  private rows(payload: Uint8Array) {
    let p = 0
    const varint = (): number => {
      let n = 0
      let scale = 1
      for (;;) {
        if (p >= payload.length) bad('a frame cut short')
        const b = payload[p++]
        n += (b & 0x7f) * scale
        if (b < 0x80) return n
        scale *= 0x80
      }
    }
    const rowCount = varint()
    const cells = rowCount * this.width
    const ends = new Uint32Array(cells)
    let end = 0
    for (let i = 0; i < cells; i++) {
      let b = p < payload.length ? payload[p++] : bad('a frame cut short')
      if (b < 0x80) {
        end += b
      } else {
        let n = b & 0x7f
        let scale = 0x80
        do {
          if (p >= payload.length) bad('a frame cut short')
          b = payload[p++]
          n += (b & 0x7f) * scale
          scale *= 0x80
        } while (b >= 0x80)
        end += n
      }
      ends[i] = end
    }
    if (end !== payload.length - p) bad('cells and their lengths differ')
    const bytes = payload.subarray(p)
    this.pieces.push({ rowCount, bytes, ends })
    this.rowsPending += rowCount
    this.bytesPending += bytes.length
  }
}
