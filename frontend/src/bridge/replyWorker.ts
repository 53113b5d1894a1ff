// Reads large replies off the page's main thread: fetches the reply, reads
// its bytes as they arrive and posts the rows in packed pieces, whose buffers
// move to the page without a copy. A result set comes as row frames, which
// this page asks for; any other answer as JSON.
import type { RowsPiece } from '../rows/resultRows'
import { ReplyScanner, type ReplyEnd, type ReplyHead } from './replyScanner'
import { RowFrameReader, startsRowFrames } from './rowFrames'
import type { WorkerFeed, WorkerReply, WorkerRequest } from './streamedReply'

// The first rows go out at once; later ones in pieces about this far apart,
// so the page gets few messages and stays free to draw: each one redraws the
// grid and its count, a frame drawn besides the running time's, which on a
// busy machine costs the rows' own reading.
const PIECE_INTERVAL_MS = 500
const PIECE_BYTES = 32 << 20
// Rows that stop coming for this long are handed on anyway.
const IDLE_MS = 50
// After the first rows the worker reads on once the page has drawn them, or
// after this long: on a machine with few cores, reading the rest would slow
// the first drawing more than the wait slows the whole.
const FIRST_PAINT_WAIT_MS = 250

// Replies whose first rows the page is drawing: their wake-ups.
const drawing = new Map<number, () => void>()
function firstRowsShown(id: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer)
      drawing.delete(id)
      resolve()
    }
    const timer = setTimeout(done, FIRST_PAINT_WAIT_MS)
    drawing.set(id, done)
  })
}

const post = (message: WorkerReply, transfer: Transferable[] = []) =>
  (self as unknown as { postMessage(m: unknown, t: Transferable[]): void }).postMessage(message, transfer)

// Replies whose bytes the page hands over: their byte queues.
const fed = new Map<number, { chunks: Uint8Array[]; closed: boolean; error?: string; wake: () => void }>()

// The bytes of a fed reply, read as a stream is read.
function fedReader(id: number) {
  const queue = { chunks: [] as Uint8Array[], closed: false, error: undefined as string | undefined, wake: () => {} }
  fed.set(id, queue)
  return {
    async read(): Promise<{ done: boolean; value?: Uint8Array }> {
      for (;;) {
        const next = queue.chunks.shift()
        if (next) return { done: false, value: next }
        if (queue.error !== undefined) throw new Error(queue.error)
        if (queue.closed) return { done: true }
        await new Promise<void>((resolve) => (queue.wake = resolve))
      }
    },
  }
}

const CLOSE_OBJECT = 0x7d

// Whether bytes end as a reply ends: with a closing brace, spaces aside.
function closes(bytes: Uint8Array): boolean {
  let i = bytes.length - 1
  while (i >= 0 && (bytes[i] === 0x20 || bytes[i] === 0x0a || bytes[i] === 0x0d || bytes[i] === 0x09)) i--
  return i >= 0 && bytes[i] === CLOSE_OBJECT
}

type BytesReader = { read(): Promise<{ done: boolean; value?: Uint8Array }> }

// A fetched body read into one buffer, again and again, where the browser
// allows it: each read's bytes are only valid until the next read. Fresh
// memory costs more than the copy, and a million rows are over 100 MB.
const READ_BYTES = 1 << 20
function bodyReader(body: ReadableStream<Uint8Array>): { reader: BytesReader; reused: boolean } {
  let byob: ReadableStreamBYOBReader
  try {
    byob = body.getReader({ mode: 'byob' })
  } catch {
    return { reader: body.getReader(), reused: false }
  }
  let buffer: ArrayBuffer | null = new ArrayBuffer(READ_BYTES)
  const reader: BytesReader = {
    async read() {
      if (!buffer) return { done: true }
      const { done, value } = await byob.read(new Uint8Array(buffer))
      // The buffer moved into the read and comes back with its bytes.
      buffer = value ? (value.buffer as ArrayBuffer) : null
      return done ? { done: true } : { done: false, value }
    },
  }
  return { reader, reused: true }
}

async function readToEnd(reader: BytesReader) {
  try {
    while (!(await reader.read()).done);
  } catch {
    // The reply was whole; a failure after its last byte changes nothing.
  }
}

// What the worker needs of a reply's reader, either form.
interface ReplyReader {
  onHead: (head: ReplyHead) => void
  push(chunk: Uint8Array): void
  drain(): void
  finish(): ReplyEnd
  readonly closed: boolean
  readonly pendingRows: number
  readonly pendingBytes: number
  takeRows(): RowsPiece[]
}

// The JSON reader behind the same face.
function jsonReader(): ReplyReader {
  const scanner = new ReplyScanner()
  return {
    set onHead(f: (head: ReplyHead) => void) {
      scanner.onHead = f
    },
    get onHead() {
      return scanner.onHead
    },
    push: (chunk) => scanner.push(chunk),
    drain: () => scanner.drain(),
    finish: () => scanner.finish(),
    get closed() {
      return scanner.closed
    },
    get pendingRows() {
      return scanner.pendingRows
    },
    get pendingBytes() {
      return scanner.pendingBytes
    },
    takeRows: () => {
      const piece = scanner.takeRows()
      return piece ? [piece] : []
    },
  }
}

async function read(request: WorkerRequest) {
  const { id } = request
  // Known from the reply's first byte.
  let scanner: ReplyReader | null = null
  let framed = false
  let sent = 0
  let lastSent = 0
  const flush = (force: boolean) => {
    if (!scanner || scanner.pendingRows === 0) return
    const now = performance.now()
    if (!force && sent > 0 && now - lastSent < PIECE_INTERVAL_MS && scanner.pendingBytes < PIECE_BYTES) return
    const pieces = scanner.takeRows()
    if (pieces.length === 0) return
    sent++
    lastSent = now
    const moved = new Set<ArrayBufferLike>()
    for (const piece of pieces) {
      moved.add(piece.bytes.buffer)
      moved.add(('ends' in piece ? piece.ends : piece.rows).buffer)
    }
    post({ id, type: 'rows', pieces }, [...moved] as Transferable[])
  }
  try {
    let reader: BytesReader
    // Whether a read's bytes are overwritten by the next one.
    let reused = false
    if (request.url) {
      const response = await fetch(request.url, request.init)
      if (response.status === 403) throw new Error('Forbidden: missing or wrong token')
      if (!response.body) throw new Error('The reply of the core has no body')
      ;({ reader, reused } = bodyReader(response.body))
    } else {
      reader = fedReader(id)
    }
    // Bytes that stay unscanned for a while (a statement that reads its rows
    // slowly) are scanned anyway.
    let idle: ReturnType<typeof setTimeout> | undefined
    for (;;) {
      const { done, value } = await reader.read()
      clearTimeout(idle)
      if (done || !value) break
      if (value.length === 0) continue
      if (!scanner) {
        framed = startsRowFrames(value[0])
        scanner = framed ? new RowFrameReader() : jsonReader()
        scanner.onHead = (head) => post({ id, type: 'head', head })
      }
      // The frames' reader copies what it keeps; the JSON one keeps the chunks.
      scanner.push(reused && !framed ? value.slice() : value)
      // A reply's last bytes close it: it is read whole without waiting for
      // the stream to end, which is then read to its end unseen.
      if (framed) {
        if (scanner.closed) {
          void readToEnd(reader)
          break
        }
      } else if (closes(value)) {
        scanner.drain()
        if (scanner.closed) {
          void readToEnd(reader)
          break
        }
      }
      const before = sent
      flush(false)
      if (before === 0 && sent === 1) await firstRowsShown(id)
      const waiting = scanner
      idle = setTimeout(() => {
        waiting.drain()
        flush(true)
      }, IDLE_MS)
    }
    if (!scanner) throw new SyntaxError('The reply of the core is empty')
    const end = scanner.finish()
    flush(true)
    post({ id, type: 'end', end })
  } catch (e) {
    post({ id, type: 'failed', text: e instanceof Error ? e.message : String(e) })
  } finally {
    fed.delete(id)
  }
}

self.onmessage = (event: MessageEvent<WorkerRequest | WorkerFeed>) => {
  const message = event.data
  if (!('type' in message)) {
    void read(message)
    return
  }
  if (message.type === 'shown') {
    drawing.get(message.id)?.()
    return
  }
  const queue = fed.get(message.id)
  if (!queue) return
  if (message.type === 'chunk') queue.chunks.push(message.bytes)
  else {
    queue.closed = true
    queue.error = message.error
  }
  queue.wake()
}
