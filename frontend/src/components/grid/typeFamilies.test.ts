import { describe, expect, it } from 'vitest'
import { columnKind, editDecision, editingText } from './gridModel'
import { typeFamily } from './typeFamilies'

// Type names as each server reports them (and as SQLite keeps declared ones).
describe('type families', () => {
  it.each([
    // MySQL and MariaDB
    ['TINYINT', 'number'],
    ['TINYINT UNSIGNED', 'number'],
    ['SMALLINT', 'number'],
    ['MEDIUMINT UNSIGNED', 'number'],
    ['INT', 'number'],
    ['int(11) unsigned zerofill', 'number'],
    ['BIGINT UNSIGNED', 'number'],
    ['DECIMAL', 'number'],
    ['decimal(10,2) unsigned', 'number'],
    ['FLOAT', 'number'],
    ['DOUBLE', 'number'],
    ['BOOLEAN', 'text'],
    ['YEAR', 'text'],
    ['BIT', 'text'],
    ['DATE', 'date'],
    ['DATETIME', 'datetime'],
    ['datetime(6)', 'datetime'],
    ['TIMESTAMP', 'datetime'],
    ['TIME', 'text'],
    ['JSON', 'json'],
    ['POINT', 'text'],
    ['GEOMETRY', 'text'],
    ['VARCHAR', 'text'],
    // PostgreSQL
    ['INT2', 'number'],
    ['INT4', 'number'],
    ['INT8', 'number'],
    ['integer', 'number'],
    ['bigserial', 'number'],
    ['NUMERIC', 'number'],
    ['numeric(30,20)', 'number'],
    ['FLOAT4', 'number'],
    ['double precision', 'number'],
    ['INTERVAL', 'text'],
    ['interval day to second', 'text'],
    ['INTERVAL[]', 'text'],
    ['INT4[]', 'text'],
    ['_int4', 'text'],
    ['FLOAT8[]', 'text'],
    ['INT4RANGE', 'text'],
    ['INT8MULTIRANGE', 'text'],
    ['INT2VECTOR', 'text'],
    ['POINT[]', 'text'],
    ['MONEY', 'text'],
    ['BOOL', 'text'],
    ['DATE[]', 'text'],
    ['DATERANGE', 'text'],
    ['DATEMULTIRANGE', 'text'],
    ['TIMESTAMP[]', 'text'],
    ['TIMESTAMPTZ', 'datetime'],
    ['timestamp(3) with time zone', 'datetime'],
    ['TSTZRANGE', 'text'],
    ['TIMETZ', 'text'],
    ['"CHAR"', 'text'],
    ['JSONB', 'json'],
    ['JSONB[]', 'text'],
    ['JSONPATH', 'text'],
    // Domains and enums: named for what they hold, or not at all.
    ['email_address', 'email'],
    ['email_address[]', 'text'],
    ['validated_text', 'text'],
    ['update_state', 'text'],
    ['print_job', 'text'],
    ['hint', 'text'],
    // SQLite
    ['INTEGER', 'number'],
    ['REAL', 'number'],
    ['BLOB', 'text'],
    ['NULL', 'text'],
    ['big int', 'number'],
    // SQL Server
    ['Int1', 'number'],
    ['Intn', 'number'],
    ['Floatn', 'number'],
    ['Decimaln', 'number'],
    ['Numericn', 'number'],
    ['Bitn', 'text'],
    ['Money', 'text'],
    ['Daten', 'date'],
    ['Timen', 'text'],
    ['Datetime2', 'datetime'],
    ['DatetimeOffsetn', 'datetime'],
    ['Datetimen', 'datetime'],
    ['Guid', 'text'],
    // MongoDB
    ['Int32', 'number'],
    ['Int64', 'number'],
    ['Double', 'number'],
    ['DateTime', 'datetime'],
    ['ObjectId', 'text'],
    // Nothing known
    ['', 'text'],
    [null, 'text'],
  ])('%s is %s', (type, family) => {
    expect(typeFamily(type)).toBe(family)
  })
})

// What the substring rule did to values of types whose names merely contain
// "int", "date" or "timestamp", and what the editor now sends.
describe('edits of types named like another', () => {
  it.each([
    // A NULL interval cell: a number input keeps only "3040506" of "3 days 04:05:06".
    ['INTERVAL', null, '3 days 04:05:06', '3 days 04:05:06'],
    ['POINT', null, '(1,2)', '(1,2)'],
    ['INT4[]', null, '{1,2}', '{1,2}'],
    // The date rule turned the first "T" into a blank and cut at "." on opening.
    ['validated_text', 'Tom.Z', 'Tom.Zed', 'Tom.Zed'],
    ['DATERANGE', '[2024-01-01,2024-02-01)', '[2024-01-01,2024-03-01)', '[2024-01-01,2024-03-01)'],
    ['TIMESTAMP[]', '{"2024-01-02 03:04:05.5"}', '{"2024-01-02 03:04:05.25"}', '{"2024-01-02 03:04:05.25"}'],
  ])('%s', (type, value, typed, sent) => {
    const kind = columnKind(type)
    expect(kind.inputKind).toBe('text')
    expect(kind.isDate).toBe(false)
    expect(editingText(value, kind)).toBe(value ?? '')
    expect(editDecision(editingText(value, kind), typed, kind)).toEqual({ send: true, value: sent })
  })
})
