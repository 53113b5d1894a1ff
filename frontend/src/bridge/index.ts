// The only module that talks to the core. In the desktop app it speaks to the
// web view's "kavrin" message handler; in a browser (kavrin-headless) to the
// loopback HTTP transport. Commands, shell operations ("plugin:group|op"),
// events, windows and dialogs all go through here.

import { parseJson, stringifyJson } from './json'
import { ROW_FRAMES_TYPE } from './rowFrames'
import { canStreamReplies, readStreamedReply, type StreamedResult } from './streamedReply'
import { rememberWindowTitle } from './windowTitle'

export { parseJson, stringifyJson }
export type { StreamedResult }

export interface KavrinEvent<T = unknown> {
  event: string
  payload: T
}
export type EventHandler<T = unknown> = (event: KavrinEvent<T>) => void
export type UnlistenFn = () => void

interface Transport {
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>
  // A call whose reply may be large: read as a stream off the main thread.
  callStreamed(cmd: string, args: Record<string, unknown>, onFirstRows?: (result: StreamedResult) => void): Promise<unknown>
  start(deliver: (event: string, payload: unknown) => void): void
}

interface NativeHandler {
  // The shell answers each message through the returned promise: the
  // answer's JSON text, or a rejection with the core's error text.
  postMessage(message: unknown): Promise<unknown> | undefined
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, NativeHandler | undefined> }
    __KAVRIN_WINDOW__?: string
    // The shell runs events into the page through this.
    __kavrinBridge?: {
      event(name: string, payload: unknown): void
    }
  }
}

const TOKEN_KEY = 'kavrin-token'

export function currentWindowLabel(): string {
  if (window.__KAVRIN_WINDOW__) return window.__KAVRIN_WINDOW__
  if (window.name) return window.name
  return 'main'
}

function nativeHandler(): NativeHandler | undefined {
  return window.webkit?.messageHandlers?.kavrin
}

// True when the page talks to the core over the loopback HTTP transport.
export function isBrowserTransport(): boolean {
  return !nativeHandler()
}

// The text of a rejection from the shell: WebKit rejects with an Error
// whose message is the core's text.
function rejectionText(reason: unknown): string {
  if (reason instanceof Error) return reason.message
  return String(reason)
}

// Desktop: each call is one message to the "kavrin" handler, answered through
// its reply; the shell pushes events through window.__kavrinBridge.event.
class NativeTransport implements Transport {
  private deliver: (event: string, payload: unknown) => void = () => {}

  constructor(private handler: NativeHandler) {
    window.__kavrinBridge = { event: (name, payload) => this.deliver(name, payload) }
  }

  async call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    let answer: unknown
    try {
      answer = await this.handler.postMessage(stringifyJson({ cmd, args }))
    } catch (reason) {
      throw rejectionText(reason)
    }
    return typeof answer === 'string' ? parseJson(answer) : null
  }

  // The shell answers a result set with the address to read it from, so no
  // string of the whole result is made here; its rows come as row frames. A loopback address is read by
  // the reply worker itself, through WebKit's network process, while the
  // window keeps drawing; a path of the app's scheme (when the shell has no
  // loopback server) is read here and its bytes handed to the worker.
  async callStreamed(cmd: string, args: Record<string, unknown>, onFirstRows?: (result: StreamedResult) => void): Promise<unknown> {
    if (!canStreamReplies()) return this.call(cmd, args)
    let answer: unknown
    try {
      answer = await this.handler.postMessage(stringifyJson({ cmd, args, stream: true, rowFrames: true }))
    } catch (reason) {
      throw rejectionText(reason)
    }
    const envelope = (typeof answer === 'string' ? parseJson(answer) : null) as { reply?: string; ok?: unknown } | null
    if (!envelope || typeof envelope.reply !== 'string') return envelope?.ok ?? null
    const address = new URL(envelope.reply, window.location.href)
    if (address.origin !== window.location.origin) {
      return readStreamedReply({ url: address.href, init: { method: 'GET', headers: {} } }, onFirstRows)
    }
    const response = await fetch(address.href)
    if (!response.ok) throw `The reply could not be read (${response.status})`
    return readStreamedReply({ response }, onFirstRows)
  }

  start(deliver: (event: string, payload: unknown) => void): void {
    this.deliver = deliver
  }
}

// The token comes in the entry address once. It is kept in this page's
// session storage (a reload and the windows this page opens keep it; no
// other origin, and no other port of 127.0.0.1, can read it) and removed
// from the address bar, and it is sent only as a request header. It is
// taken when this module loads, before the router reads the address.
let tokenInMemory: string | null = null

function takeTokenFromAddress(): void {
  if (nativeHandler()) return
  try {
    // Where an earlier version kept it, readable to every later page of the origin.
    localStorage.removeItem(TOKEN_KEY)
  } catch {
    /* storage may be off */
  }
  const url = new URL(window.location.href)
  const fromUrl = url.searchParams.get('token')
  if (!fromUrl) return
  tokenInMemory = fromUrl
  try {
    sessionStorage.setItem(TOKEN_KEY, fromUrl)
  } catch {
    /* storage may be off: the token then lives in this page's memory */
  }
  // The other parameters keep their bytes: re-serializing them would decode
  // what the core encoded on purpose (a "," inside one of a list's names).
  const rest = url.search
    .slice(1)
    .split('&')
    .filter((part) => part !== '' && part.split('=')[0] !== 'token')
    .join('&')
  window.history.replaceState(window.history.state, '', url.pathname + (rest ? `?${rest}` : '') + url.hash)
}
takeTokenFromAddress()

function readToken(): string {
  if (tokenInMemory) return tokenInMemory
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? ''
  } catch {
    return ''
  }
}

// Reads a server-sent event stream from a fetch body: each event's data
// lines, joined, go to `message`.
async function readEventStream(body: ReadableStream<Uint8Array>, message: (data: string) => void): Promise<void> {
  const reader = body.getReader()
  const decoder = new TextDecoder()
  let buffered = ''
  let data: string[] = []
  for (;;) {
    const { value, done } = await reader.read()
    if (done) return
    buffered += decoder.decode(value, { stream: true })
    let end: number
    while ((end = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, end).replace(/\r$/, '')
      buffered = buffered.slice(end + 1)
      if (line === '') {
        if (data.length > 0) message(data.join('\n'))
        data = []
      } else if (line.startsWith('data:')) {
        data.push(line.slice(line.startsWith('data: ') ? 6 : 5))
      }
    }
  }
}

// The headless core asks the page that wanted a window to open it: a page
// cannot be made from outside the browser.
const OPEN_WINDOW_EVENT = 'kavrin://open-window'
// How long the first call waits for the event stream to be up.
const STREAM_WAIT_MS = 3000
// How soon a dropped event stream is opened again.
const STREAM_RETRY_MS = 1000
// The windows of one browser share one event stream, held by one of them (the
// holder of a Web Lock) and passed to the others over a BroadcastChannel: a
// stream per window would take the browser's few connections to the origin,
// and the calls of every window would then wait for ever.
const EVENT_CHANNEL = 'kavrin-events'
const STREAM_LOCK = 'kavrin-event-stream'
// How often a window tells the core it is open; it also says so as it goes.
const PRESENCE_MS = 2000
// A call turned away as busy is sent again this often, after growing pauses.
const BUSY_RETRIES = 5
const BUSY_PAUSE_MS = 50

interface OpenWindowRequest {
  label: string
  url: string
  title?: string
  width?: number
  height?: number
  resizable?: boolean
}

function openRequestedWindow(request: OpenWindowRequest): void {
  // Only pages of this origin: a path from the root, never another site.
  if (!/^\/(?![/\\])/.test(request.url)) return
  const features = [`width=${request.width ?? 800}`, `height=${request.height ?? 600}`]
  if (request.resizable !== false) features.push('resizable')
  rememberWindowTitle(request.label, request.title)
  // The name is the window's label: its bridge reads it back from window.name.
  const opened = window.open(request.url, request.label, features.join(','))
  if (!opened) console.error(`[bridge] the browser blocked the window ${request.label}`)
}

// Browser: POST /ipc/<command> answers {"ok": value} or {"err": text};
// events arrive as server-sent events.
class HttpTransport implements Transport {
  private token = readToken()
  // Calls wait for the event stream first, so no event that a call causes
  // (a window to open, progress) is sent before this page can receive it.
  private streamUp: Promise<void> = Promise.resolve()

  private headers(): Record<string, string> {
    return {
      'Content-Type': 'application/json',
      'X-Kavrin-Token': this.token,
      'X-Kavrin-Window': currentWindowLabel(),
    }
  }

  async call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    await this.streamUp
    const payload = stringifyJson(args)
    let response: Response
    // The core turns a connection away with 503 before reading it when other
    // local programs hold all its connections; the call was not run, so it
    // is sent again after a short pause.
    for (let attempt = 0; ; attempt++) {
      response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, { method: 'POST', headers: this.headers(), body: payload })
      if (response.status !== 503 || attempt >= BUSY_RETRIES) break
      await response.body?.cancel()
      await new Promise((resolve) => setTimeout(resolve, BUSY_PAUSE_MS * (attempt + 1)))
    }
    if (response.status === 403) throw 'Forbidden: missing or wrong token'
    const body = parseJson(await response.text()) as { ok?: unknown; err?: string }
    if ('err' in body) throw body.err
    return body.ok ?? null
  }

  async callStreamed(cmd: string, args: Record<string, unknown>, onFirstRows?: (result: StreamedResult) => void): Promise<unknown> {
    if (!canStreamReplies()) return this.call(cmd, args)
    await this.streamUp
    const url = new URL(`/ipc/${encodeURIComponent(cmd)}`, window.location.href).href
    // A result set comes as row frames, the compact form only this page reads.
    const headers = { ...this.headers(), Accept: ROW_FRAMES_TYPE }
    return readStreamedReply({ url, init: { method: 'POST', headers, body: stringifyJson(args) } }, onFirstRows)
  }

  start(deliver: (event: string, payload: unknown) => void): void {
    const label = currentWindowLabel()
    const onMessage = (data: string) => {
      try {
        const { event, payload, target } = JSON.parse(data) as KavrinEvent & { target?: string }
        // The shared stream carries the events of every window.
        if (target !== undefined && target !== label) return
        if (event === OPEN_WINDOW_EVENT) openRequestedWindow(payload as OpenWindowRequest)
        else deliver(event, payload)
      } catch (e) {
        console.error('[bridge] bad event', e)
      }
    }
    let signalUp = () => {}
    this.streamUp = new Promise((resolve) => {
      const timer = setTimeout(resolve, STREAM_WAIT_MS)
      signalUp = () => {
        clearTimeout(timer)
        resolve()
      }
    })
    if (typeof BroadcastChannel === 'undefined' || !navigator.locks) {
      void this.readStream(`/events?window=${encodeURIComponent(label)}`, onMessage, signalUp)
      return
    }
    const channel = new BroadcastChannel(EVENT_CHANNEL)
    let holding = false
    let up = false
    channel.onmessage = (message: MessageEvent<{ kind: string; data?: string }>) => {
      const { kind, data } = message.data
      if (kind === 'event' && typeof data === 'string') onMessage(data)
      else if (kind === 'up') signalUp()
      else if (kind === 'ask' && holding && up) channel.postMessage({ kind: 'up' })
    }
    channel.postMessage({ kind: 'ask' })
    this.tellPresence(label)
    // Held until this page goes; the next window in line then opens the stream.
    void navigator.locks.request(STREAM_LOCK, () => {
      holding = true
      return this.readStream(
        '/events?shared=1',
        (data) => {
          onMessage(data)
          channel.postMessage({ kind: 'event', data })
        },
        () => {
          up = true
          signalUp()
          channel.postMessage({ kind: 'up' })
        },
      )
    })
  }

  // The core keeps the list of windows from what each says: open every few
  // seconds while it is, gone as its page is hidden for good.
  private tellPresence(label: string): void {
    // This page's life: an "open" still on its way when the page goes changes nothing.
    const page = crypto.randomUUID()
    const tell = (presence: 'open' | 'closed') =>
      fetch(`/events?window=${encodeURIComponent(label)}&page=${page}&presence=${presence}`, {
        headers: { 'X-Kavrin-Token': this.token },
        cache: 'no-store',
        keepalive: presence === 'closed',
      }).catch(() => {})
    void tell('open')
    const timer = setInterval(() => void tell('open'), PRESENCE_MS)
    window.addEventListener('pagehide', (e) => {
      if (e.persisted) return
      clearInterval(timer)
      void tell('closed')
    })
  }

  // fetch, not EventSource, so the token goes as a header; the stream is
  // opened again after a drop, as EventSource would. Never ends.
  private readStream(path: string, message: (data: string) => void, onUp: () => void): Promise<never> {
    return new Promise<never>(() => {
      const open = async (): Promise<void> => {
        try {
          const response = await fetch(path, {
            headers: { 'X-Kavrin-Token': this.token, Accept: 'text/event-stream' },
            cache: 'no-store',
          })
          onUp()
          if (!response.ok || !response.body) {
            console.error(`[bridge] the event stream was refused: ${response.status}`)
            if (response.status === 403) return
          } else {
            await readEventStream(response.body, message)
          }
        } catch {
          onUp()
        }
        setTimeout(() => void open(), STREAM_RETRY_MS)
      }
      void open()
    })
  }
}

let transport: Transport | null = null
const listeners = new Map<string, Map<number, EventHandler>>()
let nextListenerId = 1

function ensureTransport(): Transport {
  if (transport) return transport
  const native = nativeHandler()
  transport = native ? new NativeTransport(native) : new HttpTransport()
  // The reply worker starts with the page, so a first large call waits for
  // no script to load.
  canStreamReplies()
  transport.start((event, payload) => {
    const handlers = listeners.get(event)
    if (!handlers) return
    for (const handler of [...handlers.values()]) {
      try {
        handler({ event, payload })
      } catch (e) {
        console.error(`[bridge] listener of ${event} failed`, e)
      }
    }
  })
  return transport
}

// Invokes a core command or a shell operation; rejects with the core's text.
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return ensureTransport().call(cmd, args) as Promise<T>
}

// Invokes a command whose answer may be a large result set: its rows arrive
// packed (see rows/resultRows.ts), and `onFirstRows` gets the set as soon as
// the first rows are there, while the rest is still read.
export function invokeStreamed<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  onFirstRows?: (result: StreamedResult) => void,
): Promise<T> {
  return ensureTransport().callStreamed(cmd, args, onFirstRows) as Promise<T>
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const eventId = (await invoke<number | null>('plugin:event|listen', { event })) ?? nextListenerId
  const id = nextListenerId++
  let handlers = listeners.get(event)
  if (!handlers) {
    handlers = new Map()
    listeners.set(event, handlers)
  }
  handlers.set(id, handler as EventHandler)
  return () => {
    handlers?.delete(id)
    void invoke('plugin:event|unlisten', { event, eventId }).catch(() => {})
  }
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>('plugin:event|emit', { event, payload: payload ?? null })
}

export interface WindowOptions {
  url: string
  title?: string
  width?: number
  height?: number
  resizable?: boolean
  decorations?: boolean
  center?: boolean
  alwaysOnTop?: boolean
}

export const windows = {
  label: currentWindowLabel,
  // The desktop makes the window itself; in a browser the core has this
  // page open it (see openRequestedWindow).
  create(label: string, options: WindowOptions): Promise<void> {
    return invoke<void>('plugin:webview|create_webview_window', { options: { label, ...options } })
  },
  getAll(): Promise<string[]> {
    return invoke<string[]>('plugin:window|get_all_windows')
  },
  setFocus(label: string): Promise<void> {
    return invoke<void>('plugin:window|set_focus', { label })
  },
  async close(label: string = currentWindowLabel()): Promise<void> {
    await invoke('plugin:window|close', { label })
    if (!nativeHandler()) window.close()
  },
}

export interface DialogFilter {
  name: string
  extensions: string[]
}
export interface OpenDialogOptions {
  title?: string
  directory?: boolean
  multiple?: boolean
  defaultPath?: string
  filters?: DialogFilter[]
}
export interface SaveDialogOptions {
  title?: string
  defaultPath?: string
  filters?: DialogFilter[]
}

// In a browser there is no native dialog: the page asks for the path in a
// dialog of its own. Browser tests put an answerer of theirs in its place.
export type BrowserDialog = (
  kind: 'open' | 'save',
  options: OpenDialogOptions | SaveDialogOptions,
) => Promise<string | string[] | null>

let browserDialog: BrowserDialog = async (kind, options) => {
  const { promptForPath } = await import('../components/pathPrompt')
  return promptForPath(kind, options)
}

export function setBrowserDialog(answer: BrowserDialog): void {
  browserDialog = answer
}

export const dialogs = {
  async open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
    if (!nativeHandler()) return browserDialog('open', options)
    return invoke<string | string[] | null>('plugin:dialog|open', { options })
  },
  async save(options: SaveDialogOptions = {}): Promise<string | null> {
    if (!nativeHandler()) return (await browserDialog('save', options)) as string | null
    return invoke<string | null>('plugin:dialog|save', { options })
  },
}
