// JSON for the bridge without losing digits. The core writes 64-bit integers
// as plain JSON numbers; JSON.parse would round those beyond 2^53, and a
// rounded key edits the wrong row. Such integers become BigInt here, and
// stringifyJson writes a BigInt back as the same digits.

const LONG_DIGITS = /\d{16}/

type Reviver = (this: unknown, key: string, value: unknown, context?: { source?: string }) => unknown

// JSON.parse hands the reviver the number's source text where the engine
// supports it (Chromium 114+); elsewhere our own reader does the work.
const nativeSource: boolean = (() => {
  try {
    let seen = false
    JSON.parse('1', ((_k: string, v: unknown, ctx?: { source?: string }) => {
      seen = ctx?.source === '1'
      return v
    }) as Parameters<typeof JSON.parse>[1])
    return seen
  } catch {
    return false
  }
})()

const INTEGER = /^-?\d+$/

const bigIntReviver: Reviver = (_key, value, context) => {
  if (typeof value === 'number' && !Number.isSafeInteger(value) && context?.source && INTEGER.test(context.source)) {
    return BigInt(context.source)
  }
  return value
}

export function parseJson(text: string): unknown {
  // Fast path: a text without a run of 16 digits holds no unsafe integer.
  if (!LONG_DIGITS.test(text)) return JSON.parse(text)
  if (nativeSource) return JSON.parse(text, bigIntReviver as Parameters<typeof JSON.parse>[1])
  return new Reader(text).document()
}

// A plain recursive-descent reader; used only where the engine cannot give
// a number's source text.
export function parseJsonSlow(text: string): unknown {
  return new Reader(text).document()
}

class Reader {
  private pos = 0
  constructor(private readonly text: string) {}

  document(): unknown {
    const value = this.value()
    this.space()
    if (this.pos !== this.text.length) this.fail('Unexpected data after JSON')
    return value
  }

  private fail(what: string): never {
    throw new SyntaxError(`${what} at position ${this.pos}`)
  }

  private space() {
    const t = this.text
    let p = this.pos
    for (;;) {
      const c = t.charCodeAt(p)
      if (c === 32 || c === 10 || c === 13 || c === 9) p++
      else break
    }
    this.pos = p
  }

  private value(): unknown {
    this.space()
    const c = this.text[this.pos]
    if (c === '{') return this.object()
    if (c === '[') return this.array()
    if (c === '"') return this.string()
    if (c === 't') return this.literal('true', true)
    if (c === 'f') return this.literal('false', false)
    if (c === 'n') return this.literal('null', null)
    if (c === '-' || (c >= '0' && c <= '9')) return this.number()
    return this.fail('Unexpected token')
  }

  private literal<T>(word: string, value: T): T {
    if (!this.text.startsWith(word, this.pos)) this.fail('Unexpected token')
    this.pos += word.length
    return value
  }

  private object(): Record<string, unknown> {
    const out: Record<string, unknown> = {}
    this.pos++
    this.space()
    if (this.text[this.pos] === '}') {
      this.pos++
      return out
    }
    for (;;) {
      this.space()
      if (this.text[this.pos] !== '"') this.fail('Expected a key')
      const key = this.string()
      this.space()
      if (this.text[this.pos] !== ':') this.fail("Expected ':'")
      this.pos++
      const v = this.value()
      // Own data property, so a key "__proto__" stays a plain key as with JSON.parse.
      Object.defineProperty(out, key, { value: v, writable: true, enumerable: true, configurable: true })
      this.space()
      const c = this.text[this.pos++]
      if (c === '}') return out
      if (c !== ',') this.fail("Expected ',' or '}'")
    }
  }

  private array(): unknown[] {
    const out: unknown[] = []
    this.pos++
    this.space()
    if (this.text[this.pos] === ']') {
      this.pos++
      return out
    }
    for (;;) {
      out.push(this.value())
      this.space()
      const c = this.text[this.pos++]
      if (c === ']') return out
      if (c !== ',') this.fail("Expected ',' or ']'")
    }
  }

  private string(): string {
    const t = this.text
    const start = this.pos + 1
    const end = t.indexOf('"', start)
    if (end < 0) this.fail('Unterminated string')
    const plain = t.slice(start, end)
    // Most strings have no escapes: take them as they are.
    if (plain.indexOf('\\') < 0) {
      for (let i = 0; i < plain.length; i++) if (plain.charCodeAt(i) < 0x20) this.fail('Bad control character in string')
      this.pos = end + 1
      return plain
    }
    let p = start
    for (;;) {
      const c = t.charCodeAt(p)
      if (Number.isNaN(c)) this.fail('Unterminated string')
      if (c === 0x22) break
      if (c === 0x5c) p += 2
      else p++
    }
    this.pos = p + 1
    return JSON.parse(t.slice(start - 1, p + 1)) as string
  }

  private number(): number | bigint {
    const t = this.text
    const start = this.pos
    let p = start
    if (t[p] === '-') p++
    const digitsStart = p
    while (t.charCodeAt(p) >= 48 && t.charCodeAt(p) <= 57) p++
    if (p === digitsStart) this.fail('No number after minus sign')
    let integer = true
    if (t[p] === '.') {
      integer = false
      p++
      while (t.charCodeAt(p) >= 48 && t.charCodeAt(p) <= 57) p++
    }
    if (t[p] === 'e' || t[p] === 'E') {
      integer = false
      p++
      if (t[p] === '+' || t[p] === '-') p++
      while (t.charCodeAt(p) >= 48 && t.charCodeAt(p) <= 57) p++
    }
    this.pos = p
    const source = t.slice(start, p)
    const n = Number(source)
    if (Number.isNaN(n)) this.fail('Bad number')
    if (integer && !Number.isSafeInteger(n)) return BigInt(source)
    return n
  }
}

// Text that is JSON already; stringifyJson writes it as it stands (the rows
// of a large result, written from their packed form).
export class RawJson {
  constructor(readonly text: string) {}
}

// JSON.stringify, except that a BigInt is written as its digits.
export function stringifyJson(value: unknown, indent?: number): string {
  if (!needsOwnWriter(value, 0)) return JSON.stringify(value, null, indent)
  const out = write(value, indent ? ' '.repeat(indent) : '', '')
  return out === undefined ? 'null' : out
}

function needsOwnWriter(value: unknown, depth: number): boolean {
  if (typeof value === 'bigint' || value instanceof RawJson) return true
  if (value === null || typeof value !== 'object' || depth > 200) return false
  if (Array.isArray(value)) {
    for (const v of value) if (needsOwnWriter(v, depth + 1)) return true
    return false
  }
  for (const k in value) if (needsOwnWriter((value as Record<string, unknown>)[k], depth + 1)) return true
  return false
}

function write(value: unknown, step: string, indent: string): string | undefined {
  if (typeof value === 'bigint') return value.toString()
  if (value instanceof RawJson) return value.text
  if (value === null || typeof value !== 'object') return JSON.stringify(value)
  const maybe = value as { toJSON?: () => unknown }
  if (typeof maybe.toJSON === 'function') return write(maybe.toJSON(), step, indent)
  const inner = indent + step
  const open = step ? '\n' + inner : ''
  const sep = step ? ',\n' + inner : ','
  const close = step ? '\n' + indent : ''
  if (Array.isArray(value)) {
    if (value.length === 0) return '[]'
    const parts = value.map((v) => write(v, step, inner) ?? 'null')
    return '[' + open + parts.join(sep) + close + ']'
  }
  const parts: string[] = []
  for (const [k, v] of Object.entries(value)) {
    const text = write(v, step, inner)
    if (text !== undefined) parts.push(JSON.stringify(k) + (step ? ': ' : ':') + text)
  }
  if (parts.length === 0) return '{}'
  return '{' + open + parts.join(sep) + close + '}'
}
