import { describe, expect, it } from 'vitest'
import {
  cellText,
  columnKind,
  detailJson,
  detailText,
  editDecision,
  editingText,
  editorInputType,
  formatElapsed,
  htmlDetailDocument,
  inertHtml,
  isEditableResult,
  virtualWindow,
  headerWidths,
  widenColumnWidths,
  MAX_COLUMN_WIDTH,
  MAX_SCROLL_HEIGHT,
  MIN_COLUMN_WIDTH,
  ROW_HEIGHT,
  rowsOffsetAt,
  scrollTopAt,
} from './gridModel'

describe('virtual window', () => {
  // rows, scroll offset, viewport, still growing → windowed, start, end, top spacer, bottom spacer
  it.each([
    [499, 0, 600, false, false, 0, 499, 0, 0],
    [500, 0, 600, false, true, 0, 48, 0, (500 - 48) * 26],
    [100000, 0, 600, false, true, 0, 48, 0, (100000 - 48) * 26],
    [100000, 26 * 12, 600, false, true, 0, 48, 0, (100000 - 48) * 26],
    [100000, 26 * 13 + 25, 600, false, true, 1, 49, 26, (100000 - 49) * 26],
    [100000, 26 * 1000, 625, false, true, 988, 1037, 988 * 26, (100000 - 1037) * 26],
    // Scrolled to the bottom of a 600 px viewport: the last row is drawn, no lower spacer.
    [100000, 100000 * 26 - 600, 600, false, true, 99964, 100000, 99964 * 26, 0],
    [1000, 0, 0, false, true, 0, 24, 0, (1000 - 24) * 26],
    // A set still arriving is windowed from its first rows on.
    [300, 0, 600, true, true, 0, 48, 0, (300 - 48) * 26],
    [20, 0, 600, true, true, 0, 20, 0, 0],
  ])('%i rows at %i px in %i px, growing %s', (rows, top, vh, growing, virtual, start, end, topPad, bottomPad) => {
    expect(virtualWindow(rows, top, vh, growing)).toEqual({ virtual, start, end, topPad, bottomPad })
  })
})

describe('virtual window of a set taller than the grid makes a table', () => {
  it.each([400_000, 1_000_000, 5_000_000])('%i rows: every row is reached, drawn where the viewport is, in a table of one height', (rows) => {
    const vh = 600
    const range = MAX_SCROLL_HEIGHT - vh
    let before = -1
    for (let step = 0; step <= 1000; step++) {
      const top = Math.round((range * step) / 1000) + (step % 7)
      const w = virtualWindow(rows, Math.min(top, range), vh)
      const at = Math.min(top, range)
      expect(w.topPad + (w.end - w.start) * ROW_HEIGHT + w.bottomPad, `at ${at}`).toBe(MAX_SCROLL_HEIGHT)
      expect(w.topPad).toBeGreaterThanOrEqual(0)
      expect(w.bottomPad).toBeGreaterThanOrEqual(0)
      // The row the offset picks is drawn at the top of the viewport.
      const first = Math.min(Math.floor((at * (rows * ROW_HEIGHT - vh)) / range / ROW_HEIGHT), rows - 1)
      expect(first).toBeGreaterThanOrEqual(w.start)
      expect(first).toBeLessThan(w.end)
      const y = w.topPad + (first - w.start) * ROW_HEIGHT
      if (at >= ROW_HEIGHT) expect(Math.abs(y - at), `at ${at}`).toBeLessThanOrEqual(ROW_HEIGHT)
      expect(first).toBeGreaterThanOrEqual(before)
      before = first
    }
    expect(virtualWindow(rows, 0, vh)).toMatchObject({ start: 0, topPad: 0 })
    // A scroll offset found for a place in the rows puts that place at the top.
    for (const offset of [0, 26 * 1000, 26 * 1000 + 13, rows * 13, rows * 26 - vh]) {
      expect(rowsOffsetAt(rows, scrollTopAt(rows, offset, vh), vh)).toBeCloseTo(offset, 3)
    }
    // At the bottom the last row ends the table.
    expect(virtualWindow(rows, range, vh)).toMatchObject({ end: rows, bottomPad: 0 })
    expect(virtualWindow(rows, range + 40, vh)).toMatchObject({ end: rows, bottomPad: 0 })
  })
})

describe('the place in the rows at the top of the viewport', () => {
  // A set that grows keeps the row at the top: found for the rows before, put back for the rows after.
  it.each([
    [100_000, 200_000, 26 * 5000],
    [300_000, 400_000, 26 * 250_000],
    [400_000, 1_000_000, 2_000_000],
    [1_000_000, 1_000_100, 7_000_000],
  ])('from %i to %i rows at %i px', (before, after, top) => {
    const offset = rowsOffsetAt(before, top, 600)
    const kept = scrollTopAt(after, offset, 600)
    expect(kept).toBeLessThanOrEqual(top)
    expect(rowsOffsetAt(after, kept, 600)).toBeCloseTo(offset, 3)
    expect(virtualWindow(after, kept, 600).start).toBe(virtualWindow(before, top, 600).start)
  })
})

describe('cell text', () => {
  const offsetMs = new Date(2024, 0, 2, 3, 4, 5).getTime()
  it.each([
    [null, 'varchar', 'NULL'],
    [undefined, 'int', 'NULL'],
    ['', 'text', ''],
    [0, 'int', '0'],
    [false, 'boolean', 'false'],
    [9007199254740993n, 'bigint', '9007199254740993'],
    [{ a: [1, 9007199254740993n] }, 'json', '{"a":[1,9007199254740993]}'],
    [[1, 'x'], 'text[]', '[1,"x"]'],
    ['2024-01-02 03:04:05.678', 'DATETIME', '2024-01-02 03:04:05'],
    ['2024-01-02T03:04:05.678+02:00', 'timestamptz', '2024-01-02 03:04:05'],
    ['2024-01-02T03:04:05Z', 'TIMESTAMP', '2024-01-02 03:04:05'],
    ['2024-01-02 03:04:05+05:30', 'timestamp with time zone', '2024-01-02 03:04:05'],
    [offsetMs, 'datetime', '2024-01-02 03:04:05'],
    ['not a date', 'datetime', 'not a date'],
    // A date column that is not a datetime shows its text as it is.
    ['2024-01-02', 'date', '2024-01-02'],
    ['12:00:00', 'time', '12:00:00'],
  ])('%s as %s', (value, type, shown) => {
    expect(cellText(value, type)).toBe(shown)
  })

  it('cuts a huge text', () => {
    const shown = cellText('x'.repeat(5_000_000), 'text')
    expect(shown.length).toBe(1001)
  })
})

describe('column kinds', () => {
  it.each([
    ['INT', false, false, 'number'],
    ['bigint unsigned', false, false, 'number'],
    ['DECIMAL(10,2)', false, false, 'number'],
    ['email_address', false, false, 'email'],
    ['json', false, true, 'text'],
    ['jsonb', false, true, 'text'],
    ['DATE', true, false, 'text'],
    ['timestamptz', true, false, 'text'],
    ['VARCHAR', false, false, 'text'],
  ])('%s', (type, isDate, isJson, inputKind) => {
    expect(columnKind(type)).toMatchObject({ isDate, isJson, inputKind })
  })
})

describe('edit decision', () => {
  const text = columnKind('varchar')
  const num = columnKind('bigint')
  const json = columnKind('json')
  const dt = columnKind('datetime(3)')
  const tz = columnKind('timestamptz')

  // cell value, column kind, what the user leaves in the editor (null: untouched) → what is sent
  it.each([
    ['untouched NULL', null, text, null, { send: false }],
    ['untouched NULL number', null, num, null, { send: false }],
    ['untouched DATETIME(3)', '2024-01-02 03:04:05.678', dt, null, { send: false }],
    ['untouched timestamptz', '2024-01-02 03:04:05.678+02', tz, null, { send: false }],
    ['untouched text', 'abc', text, null, { send: false }],
    ['untouched number', 42, num, null, { send: false }],
    ['untouched JSON object', { a: 1 }, json, null, { send: false }],
    ['text changed', 'abc', text, 'abd', { send: true, value: 'abd' }],
    ['NULL typed into', null, text, 'x', { send: true, value: 'x' }],
    ['text emptied', 'abc', text, '', { send: true, value: '' }],
    ['datetime changed', '2024-01-02 03:04:05.678', dt, '2024-01-02T03:04:06', { send: true, value: '2024-01-02 03:04:06' }],
    ['number changed', 42, num, '43', { send: true, value: 43 }],
    ['bigint changed', 1, num, '9007199254740993', { send: true, value: 9007199254740993n }],
    ['decimal kept as typed', 1, columnKind('decimal(30,20)'), '0.10000000000000000001', { send: true, value: '0.10000000000000000001' }],
    ['largest unsigned 64-bit integer', 1, columnKind('bigint unsigned'), '18446744073709551615', { send: true, value: 18446744073709551615n }],
    ['integer beyond 64 bits kept as typed', 1, columnKind('decimal(65,30)'), '18446744073709551616', { send: true, value: '18446744073709551616' }],
    ['integer below 64 bits kept as typed', 1, columnKind('decimal(65,30)'), '-9223372036854775809', { send: true, value: '-9223372036854775809' }],
    ['negative zero kept as typed', 1, columnKind('float8'), '-0', { send: true, value: '-0' }],
    ['datetime from the picker', null, dt, '2024-01-02T03:04:06', { send: true, value: '2024-01-02 03:04:06' }],
    ['zone name keeps its T', null, tz, '2024-01-02 03:04:06 PST', { send: true, value: '2024-01-02 03:04:06 PST' }],
    // A document is sent as its text: its digits, its null and its big integers as typed.
    ['JSON document', '{"a": 1}', json, '{"a": [1, 2.50]}', { send: true, value: '{"a": [1, 2.50]}' }],
    ['JSON null document', '{"a": 1}', json, 'null', { send: true, value: 'null' }],
    ['JSONB big integer', '{"a": 1}', columnKind('JSONB'), '{"a":9007199254740993}', { send: true, value: '{"a":9007199254740993}' }],
    ['untouched JSON text', '{"a": 2.50}', json, null, { send: false }],
  ])('%s', (_name, value, kind, typed, expected) => {
    const opened = editingText(value, kind)
    expect(editDecision(opened, typed ?? opened, kind)).toEqual(expected)
  })

  it('opens a number column holding a word in a text input', () => {
    const float = columnKind('FLOAT8')
    expect(editorInputType(float, '1.5')).toBe('number')
    expect(editorInputType(float, '')).toBe('number')
    expect(editorInputType(float, 'Infinity')).toBe('text')
    expect(editorInputType(float, 'NaN')).toBe('text')
    expect(editorInputType(text, 'abc')).toBe('text')
  })

  it('opens with the shown forms', () => {
    expect(editingText(null, text)).toBe('')
    expect(editingText({ a: [1] }, json)).toBe('{"a":[1]}')
    expect(editingText('2024-01-02T03:04:05.678Z', dt)).toBe('2024-01-02 03:04:05')
    expect(editingText(9007199254740993n, num)).toBe('9007199254740993')
  })
})

describe('editable results', () => {
  const base = { columns: ['id', 'name'], rows: [], primaryKeys: ['id'], tableName: 't' }
  it.each([
    ['keys and table', base, true],
    ['no keys', { ...base, primaryKeys: [] }, false],
    ['no table', { ...base, tableName: null }, false],
    ['join with two id columns', { ...base, columns: ['id', 'name', 'id', 'a_id'] }, false],
    ['key column not selected', { ...base, columns: ['name'] }, false],
    ['composite key complete', { ...base, columns: ['a', 'b', 'x'], primaryKeys: ['a', 'b'] }, true],
    ['composite key partial', { ...base, columns: ['a', 'x'], primaryKeys: ['a', 'b'] }, false],
  ])('%s', (_name, result, editable) => {
    expect(isEditableResult(result)).toBe(editable)
  })
})

describe('elapsed pill', () => {
  it.each([
    [undefined, '0 ms'],
    [0, '0 ms'],
    [7, '7 ms'],
    [999, '999 ms'],
    [1000, '1.00 s'],
    [1234, '1.23 s'],
    [59_000, '59.00 s'],
    [60_000, '1m 0.0s'],
    [65_000, '1m 5.0s'],
    [3_725_400, '62m 5.4s'],
  ])('%s ms', (ms, text) => {
    expect(formatElapsed(ms)).toBe(text)
  })
})

describe('detail pane', () => {
  it('text view', () => {
    expect(detailText(null)).toBe('')
    expect(detailText({ a: 1 })).toBe('{\n  "a": 1\n}')
    expect(detailText(9007199254740993n)).toBe('9007199254740993')
  })
  it.each([
    [null, 'null', 'json'],
    ['{"a":9007199254740993}', '{\n  "a": 9007199254740993\n}', 'json'],
    ['plain words', 'plain words', 'text'],
    [{ b: [true] }, '{\n  "b": [\n    true\n  ]\n}', 'json'],
  ])('JSON view of %j', (value, text, language) => {
    expect(detailJson(value)).toEqual({ text, language })
  })
  it('HTML view carries a policy that forbids scripts and loads', () => {
    const doc = htmlDetailDocument('<img src=x onerror=alert(1)>')
    expect(doc).toContain("default-src 'none'")
    expect(doc.indexOf('Content-Security-Policy')).toBeLessThan(doc.indexOf('<img'))
    expect(doc).not.toMatch(/script-src/)
  })
  it.each([
    ['<img src=x onerror=alert(1)>', '<img>'],
    ['<b onclick="go()">bold</b> <i>it</i>', '<b>bold</b> <i>it</i>'],
    ['<script>alert(1)</script><p>kept</p>', '<p>kept</p>'],
    ['<a href="https://example.com/">link</a>', '<a>link</a>'],
    ['<div style="background:url(//evil/x)">a</div><div style="color:red">b</div>', '<div>a</div><div style="color:red">b</div>'],
    ['<style>@import "//evil/x.css";</style><style>p{color:red}</style>', '<style>p{color:red}</style>'],
    ['<img src="data:image/png;base64,AAAA"><img srcset="x 1x">', '<img src="data:image/png;base64,AAAA"><img>'],
    ['<svg><image xlink:href="//evil/x"></image></svg>', '<svg><image></image></svg>'],
    ['<iframe src="/x"></iframe><object data="/x"></object><meta http-equiv=refresh content="0;/x">', ''],
  ])('HTML view of %j loads and runs nothing', (markup, shown) => {
    expect(inertHtml(markup)).toBe(shown)
  })
})

describe('column widths', () => {
  // Seven pixels a character; a column is its text plus 18 px, at least 80.
  const measure = (text: string) => text.length * 7
  const source = { columns: ['id', 'label'], columnTypes: ['int', 'text'] }
  const rows = Array.from({ length: 100000 }, (_, i) => ({ id: i + 1, label: 'row ' + (i + 1) }))
  const read = (i: number) => rows[i]

  it('grows to the widest value of the rows read, only those, and never shrinks', () => {
    let reads = 0
    const counting = (i: number) => (reads++, rows[i])
    const start = headerWidths(source, measure)
    expect(start).toEqual([MIN_COLUMN_WIDTH, MIN_COLUMN_WIDTH])
    const top = widenColumnWidths(start, source, counting, 0, 50, measure)
    expect(reads).toBe(50)
    // "row 50" is 6 characters: still the minimum.
    expect(top).toBe(start)
    const far = widenColumnWidths(top, source, read, 39990, 40040, measure)
    // "row 40040" needs 9 × 7 + 18 = 81 px; the ids still fit in 80.
    expect(far).toEqual([MIN_COLUMN_WIDTH, 9 * 7 + 18])
    // Back at the top: the narrower rows change nothing.
    expect(widenColumnWidths(far, source, read, 0, 50, measure)).toBe(far)
  })

  it('stops at the width where a cell is cut, and skips rows not there', () => {
    const wide = [{ id: 1, label: 'x'.repeat(5000) }, undefined]
    const widths = widenColumnWidths([80, 80], source, (i) => wide[i], 0, 2, measure)
    expect(widths).toEqual([80, MAX_COLUMN_WIDTH])
  })

  it('makes room for a long column name or type name', () => {
    const long = { columns: ['a_rather_long_column_name'], columnTypes: ['timestamp with time zone'] }
    expect(headerWidths(long, measure)).toEqual([25 * 7 + 18])
  })
})
