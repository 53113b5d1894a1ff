// The grid's arithmetic and texts, kept apart from the component so they can
// be checked case by case.
import { parseJson, stringifyJson } from '../../bridge/json'
import { typeFamily } from './typeFamilies'

export const ROW_HEIGHT = 26
export const VIRTUAL_FROM = 500
export const OVERSCAN = 12
// CSS cuts a cell at 550 px anyway; a multi-megabyte cell would only make
// the layout slow. The detail pane shows the whole value.
const MAX_CELL_TEXT = 1000

export interface ResultLike {
  columns: string[]
  columnTypes?: string[]
  rows: unknown
  primaryKeys?: string[]
  tableName?: string | null
}

export interface VirtualWindow {
  virtual: boolean
  start: number
  end: number
  topPad: number
  bottomPad: number
}

// The tallest table the grid makes. Browsers draw content far down a page
// with float coordinates: past some 16 million pixels rows come out misplaced
// by pixels, and past 33 million an element is cut, so its last rows could
// not be reached at all. Taller sets map the scroll range onto their rows.
export const MAX_SCROLL_HEIGHT = 8_000_000

// A set taller than MAX_SCROLL_HEIGHT: a pixel of scrolling moves this many
// pixels of rows, so that the share of the scroll range scrolled is the share
// of the rows' range passed.
const scrollRange = (viewportHeight: number) => Math.max(1, MAX_SCROLL_HEIGHT - viewportHeight)
const shareOf = (rows: number, viewportHeight: number) => Math.max(0, rows * ROW_HEIGHT - viewportHeight) / scrollRange(viewportHeight)

const scaled = (rows: number) => rows * ROW_HEIGHT > MAX_SCROLL_HEIGHT

// A set whose rows are still arriving is windowed however few it has yet: its
// first rows are drawn at once, not a table of hundreds that is thrown away
// when the set grows past VIRTUAL_FROM.
export function virtualWindow(rows: number, scrollTop: number, viewportHeight: number, growing = false): VirtualWindow {
  if (rows < VIRTUAL_FROM && !growing) return { virtual: false, start: 0, end: rows, topPad: 0, bottomPad: 0 }
  const count = Math.ceil(viewportHeight / ROW_HEIGHT) + 2 * OVERSCAN
  const full = rows * ROW_HEIGHT
  if (full <= MAX_SCROLL_HEIGHT) {
    const start = Math.min(Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN), Math.max(0, rows - 1))
    const end = Math.min(rows, start + count)
    return { virtual: true, start, end, topPad: start * ROW_HEIGHT, bottomPad: (rows - end) * ROW_HEIGHT }
  }
  // The row the scroll offset maps to is drawn at the viewport's top.
  const height = MAX_SCROLL_HEIGHT
  const at = Math.min(Math.max(0, scrollTop), scrollRange(viewportHeight))
  const offset = rowsOffsetAt(rows, at, viewportHeight)
  const first = Math.min(Math.floor(offset / ROW_HEIGHT), rows - 1)
  const firstTop = at - (offset - first * ROW_HEIGHT)
  const above = Math.max(0, Math.min(OVERSCAN, first, Math.floor(firstTop / ROW_HEIGHT)))
  const start = first - above
  const end = Math.min(rows, start + count)
  const topPad = Math.max(0, Math.round(firstTop - above * ROW_HEIGHT))
  return { virtual: true, start, end, topPad, bottomPad: Math.max(0, height - topPad - (end - start) * ROW_HEIGHT) }
}

// Where the rows' range (the pixels of all rows) is at the viewport's top.
export function rowsOffsetAt(rows: number, scrollTop: number, viewportHeight: number): number {
  if (!scaled(rows)) return scrollTop
  return Math.min(Math.max(0, scrollTop), scrollRange(viewportHeight)) * shareOf(rows, viewportHeight)
}

// The scroll offset that puts the rows' range at `offset` at the viewport's top.
export function scrollTopAt(rows: number, offset: number, viewportHeight: number): number {
  if (!scaled(rows)) return offset
  const share = shareOf(rows, viewportHeight)
  return share > 0 ? offset / share : 0
}

// Column widths. A column is as wide as its header and the widest value read
// so far, up to the width at which a cell is cut; widths only grow, so a
// column never narrows under the pointer while rows scroll in. Only the rows
// the caller hands over are measured, never a whole large result.
export const MAX_COLUMN_WIDTH = 550
export const MIN_COLUMN_WIDTH = 80
// A cell's padding (8 px each side), its right border and a pixel of rounding.
const CELL_CHROME = 18
// Past this many characters any text is wider than the cut.
const MEASURED_CHARS = 200

export type TextWidth = (text: string) => number

export interface ColumnWidthSource {
  columns: string[]
  columnTypes?: string[]
}

function fit(textWidth: number): number {
  return Math.min(MAX_COLUMN_WIDTH, Math.max(MIN_COLUMN_WIDTH, Math.ceil(textWidth + CELL_CHROME)))
}

// Widths that hold each column's name and type name.
export function headerWidths(source: ColumnWidthSource, measureHeader: TextWidth): number[] {
  return source.columns.map((c, i) => fit(Math.max(measureHeader(c), measureHeader((source.columnTypes?.[i] ?? '').toUpperCase()) * 0.8)))
}

// The widths widened for the rows from `from` to `to` (exclusive), read through
// `rowAt`; the same array when no column had to grow.
export function widenColumnWidths(
  widths: number[],
  source: ColumnWidthSource,
  rowAt: (index: number) => Record<string, unknown> | undefined,
  from: number,
  to: number,
  measure: TextWidth,
): number[] {
  let out = widths
  for (let r = from; r < to; r++) {
    const row = rowAt(r)
    if (!row) continue
    source.columns.forEach((c, i) => {
      if (out[i] >= MAX_COLUMN_WIDTH) return
      const w = fit(measure(cellText(row[c], source.columnTypes?.[i]).slice(0, MEASURED_CHARS)))
      if (w > out[i]) {
        if (out === widths) out = [...widths]
        out[i] = w
      }
    })
  }
  return out
}

export interface ColumnKind {
  isDate: boolean
  isDateTime: boolean
  isJson: boolean
  inputKind: 'email' | 'number' | 'text'
}

// Asked for every cell drawn or measured, of a handful of type names.
const kindOfType = new Map<string, ColumnKind>()

export function columnKind(typeName: string | undefined | null): ColumnKind {
  const name = typeName ?? ''
  let kind = kindOfType.get(name)
  if (!kind) {
    kind = Object.freeze(kindOf(name))
    if (kindOfType.size < 1000) kindOfType.set(name, kind)
  }
  return kind
}

function kindOf(typeName: string): ColumnKind {
  const family = typeFamily(typeName)
  const isDateTime = family === 'datetime'
  const inputKind: ColumnKind['inputKind'] = family === 'number' || family === 'email' ? family : 'text'
  return { isDate: isDateTime || family === 'date', isDateTime, isJson: family === 'json', inputKind }
}

// "2024-01-02T03:04:05.678+02:00" → "2024-01-02 03:04:05".
export function dateForm(text: string): string {
  let s = text.replace(/T/g, ' ')
  for (const mark of ['.', '+', 'Z']) {
    const i = s.indexOf(mark)
    if (i >= 0) s = s.slice(0, i)
  }
  return s.trim()
}

const two = (n: number) => String(n).padStart(2, '0')

function localDateTime(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`
}

export function isNullish(value: unknown): value is null | undefined {
  return value === null || value === undefined
}

// The plain text of a value: JSON for objects, digits for integers of any size.
export function plainText(value: unknown): string {
  if (isNullish(value)) return ''
  if (typeof value === 'object') return stringifyJson(value)
  return String(value)
}

// What a cell shows; "NULL" for null or a missing value (styled by the caller).
export function cellText(value: unknown, typeName?: string | null): string {
  if (isNullish(value)) return 'NULL'
  if (columnKind(typeName).isDateTime) {
    if (typeof value === 'string' && value.includes('-') && value.includes(':')) return dateForm(value)
    if (typeof value === 'string' || typeof value === 'number') {
      const d = new Date(value)
      if (!Number.isNaN(d.getTime())) return localDateTime(d)
    }
  }
  const text = plainText(value)
  return text.length > MAX_CELL_TEXT ? text.slice(0, MAX_CELL_TEXT) + '…' : text
}

// The text an editor opens with.
export function editingText(value: unknown, kind: ColumnKind): string {
  if (isNullish(value)) return ''
  if (typeof value === 'object') return stringifyJson(value)
  if (kind.isDate) return dateForm(String(value))
  return String(value)
}

// The value a saved editor text stands for.
export function valueFromText(text: string, kind: ColumnKind): unknown {
  // The picker's T between the date and the time; a T elsewhere (a zone's name) is the user's.
  if (kind.isDate) return text.replace(/^([+-]?\d{4,}-\d{2}-\d{2})T/, '$1 ')
  // A JSON document travels as its text: parsed here it would lose a number's
  // digits (2.50) or turn the document null into SQL NULL.
  if (kind.isJson) return text
  if (kind.inputKind === 'number') return numberFromText(text)
  return text
}

const LEAST_INT64 = -(2n ** 63n)
const MOST_UINT64 = 2n ** 64n - 1n

// A number typed into a number input, without losing digits: integers beyond
// 2^53 become BigInt, and a decimal that a double cannot hold exactly stays
// text. So does an integer beyond 64 bits, which the core reads exactly only
// as text, and -0, which JSON would write as 0.
export function numberFromText(text: string): unknown {
  const t = text.trim()
  if (/^-?\d+$/.test(t)) {
    const n = Number(t)
    if (Object.is(n, -0)) return text
    if (Number.isSafeInteger(n)) return n
    const big = BigInt(t)
    return big < LEAST_INT64 || big > MOST_UINT64 ? text : big
  }
  if (/^-?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t)) {
    const n = Number(t)
    if (Number.isFinite(n) && String(n) === t) return n
  }
  return text
}

// The editor's input type: a number input only for a number, so that a value
// the column shows in words (Infinity, NaN) or as text opens as it is shown.
export function editorInputType(kind: ColumnKind, openedText: string): ColumnKind['inputKind'] {
  if (kind.inputKind !== 'number') return kind.inputKind
  const t = openedText.trim()
  return t === '' || /^-?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/i.test(t) ? 'number' : 'text'
}

export type EditDecision = { send: false } | { send: true; value: unknown }

// An edit is sent only when the text differs from the one the editor opened
// with, so opening and leaving a NULL or a datetime with a fraction changes nothing.
export function editDecision(openedText: string, finalText: string, kind: ColumnKind): EditDecision {
  if (finalText === openedText) return { send: false }
  return { send: true, value: valueFromText(finalText, kind) }
}

// Editable only when the rows can be told apart by their keys: the keys and the
// table are known, the column names are unique (a join with two "id" columns
// keeps only one of them in a row object) and every key column is among them.
export function isEditableResult(result: ResultLike | null | undefined): boolean {
  if (!result) return false
  const keys = result.primaryKeys ?? []
  if (keys.length === 0 || !result.tableName) return false
  const names = new Set(result.columns)
  if (names.size !== result.columns.length) return false
  return keys.every((k) => names.has(k))
}

export function formatElapsed(ms: number | undefined | null): string {
  if (!ms) return '0 ms'
  if (ms < 1000) return `${Math.round(ms)} ms`
  if (ms < 60000) return `${(ms / 1000).toFixed(2)} s`
  const minutes = Math.floor(ms / 60000)
  return `${minutes}m ${((ms - minutes * 60000) / 1000).toFixed(1)}s`
}

export function formatSeconds(ms: number): string {
  return (ms / 1000).toFixed(3)
}

// The detail pane's Text view: objects indented, null as the empty text.
export function detailText(value: unknown): string {
  if (isNullish(value)) return ''
  if (typeof value === 'object') return stringifyJson(value, 2)
  return String(value)
}

// The JSON view's content and language.
export function detailJson(value: unknown): { text: string; language: 'json' | 'text' } {
  if (isNullish(value)) return { text: 'null', language: 'json' }
  if (typeof value === 'object') return { text: stringifyJson(value, 2), language: 'json' }
  if (typeof value === 'string') {
    try {
      return { text: stringifyJson(parseJson(value), 2), language: 'json' }
    } catch {
      return { text: value, language: 'text' }
    }
  }
  return { text: String(value), language: 'json' }
}

// The HTML view's document: the cell's text under a policy that allows no
// script and no network load; the frame's sandbox keeps it off the page.
// Elements and attributes that fetch, run or navigate. The frame's policy
// forbids all of that too; removing them first means no browser race between
// reading the policy and loading the markup can let a request through.
const ACTIVE_ELEMENTS =
  'script,iframe,frame,frameset,object,embed,applet,link,meta,base,form,portal,noscript,template,audio,video,source,track'
const LOADING_ATTRIBUTES = new Set([
  'src', 'srcset', 'href', 'poster', 'background', 'action', 'formaction', 'data', 'xlink:href', 'ping',
  'lowsrc', 'dynsrc', 'imagesrcset', 'codebase', 'longdesc', 'manifest', 'cite',
])
const CSS_FETCH = /url\s*\(|@import|image-set\s*\(|expression\s*\(/i

export function inertHtml(markup: string): string {
  const doc = new DOMParser().parseFromString(markup, 'text/html')
  doc.querySelectorAll(ACTIVE_ELEMENTS).forEach((el) => el.remove())
  doc.querySelectorAll('style').forEach((el) => {
    if (CSS_FETCH.test(el.textContent ?? '')) el.remove()
  })
  for (const el of Array.from(doc.querySelectorAll('*'))) {
    for (const attr of Array.from(el.attributes)) {
      const name = attr.name.toLowerCase()
      const embedded = name === 'src' && /^\s*data:image\//i.test(attr.value)
      if (name.startsWith('on') || (LOADING_ATTRIBUTES.has(name) && !embedded) || (name === 'style' && CSS_FETCH.test(attr.value)))
        el.removeAttribute(attr.name)
    }
  }
  return doc.head.innerHTML + doc.body.innerHTML
}

export function htmlDetailDocument(value: unknown): string {
  const policy = "default-src 'none'; img-src data:; style-src 'unsafe-inline'; font-src data:"
  const style = 'body{background:#fff;color:#000;font-family:system-ui,-apple-system,sans-serif;margin:12px}'
  return (
    `<!DOCTYPE html><html><head><meta charset="utf-8">` +
    `<meta http-equiv="Content-Security-Policy" content="${policy}">` +
    `<style>${style}</style></head><body>${inertHtml(plainText(value))}</body></html>`
  )
}
