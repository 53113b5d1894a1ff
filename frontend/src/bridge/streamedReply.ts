// The page's side of the reply worker: a result set arrives as packed rows
// that grow while the reply is read, and the caller hears of the first rows
// at once.
import { packedRows, type PackedRows, type RowsPiece } from '../rows/resultRows'
import type { ReplyEnd, ReplyHead } from './replyScanner'

// The worker fetches `url` itself, or (without a url) is handed the reply's
// bytes in 'chunk' messages up to a 'close'.
export interface WorkerRequest {
  id: number
  url?: string
  init?: { method: string; headers: Record<string, string>; body?: string }
}

// 'shown': the first rows are on screen (see the worker's FIRST_PAINT_WAIT_MS).
export type WorkerFeed =
  | { id: number; type: 'chunk'; bytes: Uint8Array }
  | { id: number; type: 'close'; error?: string }
  | { id: number; type: 'shown' }

export type WorkerReply =
  | { id: number; type: 'head'; head: ReplyHead }
  | { id: number; type: 'rows'; pieces: RowsPiece[] }
  | { id: number; type: 'end'; end: ReplyEnd }
  | { id: number; type: 'failed'; text: string }

// A result set whose rows may still be arriving.
export interface StreamedResult {
  columns: string[]
  columnTypes: string[]
  rows: PackedRows
  [field: string]: unknown
}

type Listener = (reply: WorkerReply) => void

let worker: Worker | null = null
let broken = false
let nextId = 1
const listeners = new Map<number, Listener>()

function replyWorker(): Worker | null {
  if (worker || broken) return worker
  if (typeof Worker === 'undefined') {
    broken = true
    return null
  }
  try {
    worker = new Worker(new URL('./replyWorker.ts', import.meta.url), { type: 'module', name: 'kavrin-replies' })
  } catch (e) {
    console.error('[bridge] no reply worker', e)
    broken = true
    return null
  }
  worker.onmessage = (event: MessageEvent<WorkerReply>) => listeners.get(event.data.id)?.(event.data)
  worker.onerror = (event) => {
    console.error('[bridge] the reply worker failed', event.message)
    for (const listener of [...listeners.values()]) listener({ id: 0, type: 'failed', text: event.message || 'The reply worker failed' })
  }
  return worker
}

export function canStreamReplies(): boolean {
  return replyWorker() !== null
}

// Reads the reply at `url` in the worker. Answers what the call answers (a
// result set with packed rows, or another value); rejects with the core's
// error text. `onFirstRows` gets the result set as soon as it has rows.
export function readStreamedReply(
  source: { url: string; init: NonNullable<WorkerRequest['init']> } | { response: Response },
  onFirstRows?: (result: StreamedResult) => void,
): Promise<unknown> {
  const w = replyWorker()
  if (!w) return Promise.reject('The reply worker is not available')
  const id = nextId++
  return new Promise((resolve, reject) => {
    let result: StreamedResult | null = null
    let told = false
    listeners.set(id, (reply) => {
      switch (reply.type) {
        case 'head':
          result = {
            columns: reply.head.columns,
            columnTypes: reply.head.columnTypes,
            rows: packedRows(reply.head.columns),
            affectedRows: 0,
            executionTimeMs: 0,
            primaryKeys: [],
            tableName: null,
          }
          return
        case 'rows':
          if (!result) return
          result.rows.append(...reply.pieces)
          if (!told) {
            told = true
            try {
              onFirstRows?.(result)
            } catch (e) {
              console.error('[bridge] first rows listener failed', e)
            }
            // After the next frame is drawn.
            requestAnimationFrame(() => setTimeout(() => w.postMessage({ id, type: 'shown' } satisfies WorkerFeed)))
          }
          return
        case 'end': {
          listeners.delete(id)
          const end = reply.end
          if (end.kind === 'error') return reject(end.text)
          if (end.kind === 'value') return resolve(end.value)
          if (!result) return resolve(end.fields)
          const rows = result.rows
          Object.assign(result, end.fields)
          result.rows = rows
          rows.finish()
          return resolve(result)
        }
        case 'failed':
          listeners.delete(id)
          return reject(reply.text)
      }
    })
    if ('url' in source) {
      const request: WorkerRequest = { id, url: source.url, init: source.init }
      w.postMessage(request)
    } else {
      w.postMessage({ id } satisfies WorkerRequest)
      void feed(w, id, source.response)
    }
  })
}

// Hands a response's bytes to the worker as they come; the buffers move
// without a copy, so this thread only passes them on.
async function feed(w: Worker, id: number, response: Response) {
  try {
    if (!response.body) throw new Error('The reply of the core has no body')
    const reader = response.body.getReader()
    for (;;) {
      const { done, value } = await reader.read()
      if (done) break
      w.postMessage({ id, type: 'chunk', bytes: value } satisfies WorkerFeed, [value.buffer])
    }
    w.postMessage({ id, type: 'close' } satisfies WorkerFeed)
  } catch (e) {
    w.postMessage({ id, type: 'close', error: e instanceof Error ? e.message : String(e) } satisfies WorkerFeed)
  }
}
