import { describe, expect, it } from 'vitest'
import { parseJson, parseJsonSlow, stringifyJson } from './json'

const reply =
  '{"ok":{"columns":["id","n"],"rows":[{"id":9007199254740993,"n":1.5},{"id":-9223372036854775808,"n":18446744073709551615},' +
  '{"id":9007199254740991,"n":1e300}],"note":"card 1234567890123456 \\"q\\" \\u00e9","__proto__":{"x":1}}}'

describe('lossless JSON', () => {
  it.each([
    ['engine', parseJson],
    ['own reader', parseJsonSlow],
  ])('integers beyond 2^53 keep every digit (%s)', (_name, parse) => {
    const v = parse(reply) as { ok: { rows: Record<string, unknown>[]; note: string } }
    const rows = v.ok.rows
    expect(rows[0].id).toBe(9007199254740993n)
    expect(rows[0].n).toBe(1.5)
    expect(rows[1].id).toBe(-9223372036854775808n)
    expect(rows[1].n).toBe(18446744073709551615n)
    // Safe integers and non-integers stay numbers.
    expect(rows[2].id).toBe(9007199254740991)
    expect(rows[2].n).toBe(1e300)
    expect(v.ok.note).toBe('card 1234567890123456 "q" é')
    expect(Object.keys(v.ok)).toContain('__proto__')
    expect(Object.getPrototypeOf(v.ok)).toBe(Object.prototype)
  })

  it('own reader agrees with JSON.parse where no digits are lost', () => {
    const texts = ['[]', '{}', ' [1, -0.5e-3, true, false, null, "a\\nb", {"k": [{}]}] ', '"\\ud83d\\ude00"', '0']
    for (const t of texts) expect(parseJsonSlow(t)).toEqual(JSON.parse(t))
  })

  it.each(['', '[1,]', '{"a" 1}', '01x', '"abc', '[1] 2', '{"a":1,}', '-', '"a\tb"'])('refuses %j', (t) => {
    expect(() => parseJsonSlow(t)).toThrow(SyntaxError)
  })

  it('writes a BigInt back as its digits, like JSON.stringify otherwise', () => {
    const args = { pks: { id: 9007199254740993n }, value: null, list: [1n, 'x', undefined], skip: undefined, d: new Date(0) }
    expect(stringifyJson(args)).toBe(
      '{"pks":{"id":9007199254740993},"value":null,"list":[1,"x",null],"d":"1970-01-01T00:00:00.000Z"}',
    )
    const plain = { a: [1, { b: 'c' }], e: {} }
    expect(stringifyJson(plain)).toBe(JSON.stringify(plain))
    expect(stringifyJson({ a: [1n, {}], b: [] }, 2)).toBe('{\n  "a": [\n    1,\n    {}\n  ],\n  "b": []\n}')
    expect(stringifyJson({ a: [1n, {}], b: [] }, 2)).toBe(JSON.stringify({ a: [1, {}], b: [] }, null, 2))
  })

  it('round-trips a reply: parsed and written again gives the same text', () => {
    const text = '{"rows":[{"id":9007199254740993,"big":-12345678901234567890,"s":"x"}]}'
    expect(stringifyJson(parseJsonSlow(text))).toBe(text)
    expect(stringifyJson(parseJson(text))).toBe(text)
  })
})
