// The only module that talks to the core. In the desktop app it speaks to the
// web view's "kavrin" message handler; in a browser (kavrin-headless) to the
// loopback HTTP transport. Commands, shell operations ("plugin:group|op"),
// events, windows and dialogs all go through here.

import { parseJson, stringifyJson } from './json'
import { rememberWindowTitle } from './windowTitle'

export { parseJson, stringifyJson }

export interface KavrinEvent<T = unknown> {
  event: string
  payload: T
}
export type EventHandler<T = unknown> = (event: KavrinEvent<T>) => void
export type UnlistenFn = () => void

interface Transport {
  call(cmd: string, args: Record<string, unknown>): Promise<unknown>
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
    // Browser tests put the answers of native dialogs here, in order, and
    // find the options each dialog was opened with in the calls.
    __kavrinDialogQueue?: unknown[]
    __kavrinDialogCalls?: { kind: 'open' | 'save'; options: unknown }[]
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

  start(deliver: (event: string, payload: unknown) => void): void {
    this.deliver = deliver
  }
}

function readToken(): string {
  const fromUrl = new URLSearchParams(window.location.search).get('token')
  if (fromUrl) {
    try {
      localStorage.setItem(TOKEN_KEY, fromUrl)
    } catch {
      /* storage may be off */
    }
    return fromUrl
  }
  const cookie = document.cookie.split('; ').find((c) => c.startsWith('kavrin_token='))
  if (cookie) return decodeURIComponent(cookie.slice('kavrin_token='.length))
  try {
    return localStorage.getItem(TOKEN_KEY) ?? ''
  } catch {
    return ''
  }
}

// The headless core asks the page that wanted a window to open it: a page
// cannot be made from outside the browser.
const OPEN_WINDOW_EVENT = 'kavrin://open-window'
// How long the first call waits for the event stream to be up.
const STREAM_WAIT_MS = 3000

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

  async call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    await this.streamUp
    const response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-Kavrin-Token': this.token,
        'X-Kavrin-Window': currentWindowLabel(),
      },
      body: stringifyJson(args),
    })
    if (response.status === 403) throw 'Forbidden: missing or wrong token'
    const body = parseJson(await response.text()) as { ok?: unknown; err?: string }
    if ('err' in body) throw body.err
    return body.ok ?? null
  }

  start(deliver: (event: string, payload: unknown) => void): void {
    const url = `/events?token=${encodeURIComponent(this.token)}&window=${encodeURIComponent(currentWindowLabel())}`
    const source = new EventSource(url)
    this.streamUp = new Promise((resolve) => {
      const timer = setTimeout(resolve, STREAM_WAIT_MS)
      const up = () => {
        clearTimeout(timer)
        resolve()
      }
      source.addEventListener('open', up, { once: true })
      source.addEventListener('error', up, { once: true })
    })
    source.onmessage = (message) => {
      try {
        const { event, payload } = JSON.parse(message.data) as KavrinEvent
        if (event === OPEN_WINDOW_EVENT) openRequestedWindow(payload as OpenWindowRequest)
        else deliver(event, payload)
      } catch (e) {
        console.error('[bridge] bad event', e)
      }
    }
  }
}

let transport: Transport | null = null
const listeners = new Map<string, Map<number, EventHandler>>()
let nextListenerId = 1

function ensureTransport(): Transport {
  if (transport) return transport
  const native = nativeHandler()
  transport = native ? new NativeTransport(native) : new HttpTransport()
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

// In a browser there is no native dialog: answers come from the test queue.
function queuedAnswer(kind: 'open' | 'save', options: unknown): string | string[] | null {
  ;(window.__kavrinDialogCalls ??= []).push({ kind, options })
  const queue = window.__kavrinDialogQueue
  if (queue && queue.length > 0) return queue.shift() as string | string[] | null
  return null
}

export const dialogs = {
  async open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
    if (!nativeHandler()) return queuedAnswer('open', options)
    return invoke<string | string[] | null>('plugin:dialog|open', { options })
  },
  async save(options: SaveDialogOptions = {}): Promise<string | null> {
    if (!nativeHandler()) return queuedAnswer('save', options) as string | null
    return invoke<string | null>('plugin:dialog|save', { options })
  },
}
