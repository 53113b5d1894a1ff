// What a column's values are, read from the type name its server reports
// (MySQL and MariaDB, PostgreSQL, SQLite, SQL Server, MongoDB). A type is
// known by its whole name, never by a piece of it: INTERVAL, POINT and
// INT4RANGE are not integers, DATERANGE is not a date, and an enum called
// update_state is no date either.

export type TypeFamily = 'number' | 'date' | 'datetime' | 'json' | 'email' | 'text'

const FAMILY_OF_NAME = new Map<string, TypeFamily>()
const names = (family: TypeFamily, list: string) => list.split(',').forEach((n) => FAMILY_OF_NAME.set(n.trim(), family))

// Integers: MySQL's names and synonyms, PostgreSQL's and its serial types,
// SQLite's declared "UNSIGNED BIG INT", SQL Server's TDS names, MongoDB's.
names('number', 'tinyint, smallint, mediumint, middleint, int, integer, bigint, int1, int2, int3, int4, int8, intn, big int')
names('number', 'serial, smallserial, bigserial, serial2, serial4, serial8, int32, int64')
// Exact and approximate numbers.
names('number', 'decimal, numeric, dec, fixed, number, decimaln, numericn')
names('number', 'float, double, double precision, real, float4, float8, floatn')
names('date', 'date, daten')
names('datetime', 'datetime, datetime2, datetime4, datetimen, smalldatetime, datetimeoffset, datetimeoffsetn')
names('datetime', 'timestamp, timestamptz, timestamp with time zone, timestamp without time zone')
names('json', 'json, jsonb')

// Words that qualify a type without changing what its values are.
const MODIFIERS = new Set(['unsigned', 'signed', 'zerofill'])

// "INT(11) UNSIGNED ZEROFILL" → "int"; "timestamp(3) with time zone" →
// "timestamp with time zone"; null for an array ("INT4[]", PostgreSQL's
// "_int4"), whose value is one text of many elements.
export function baseTypeName(typeName: string | null | undefined): string | null {
  const t = (typeName ?? '').trim().toLowerCase()
  if (t.endsWith(']') || t.startsWith('_')) return null
  return t
    .replace(/"/g, '')
    .replace(/\([^)]*\)/g, ' ')
    .split(/\s+/)
    .filter((w) => w && !MODIFIERS.has(w))
    .join(' ')
}

export function typeFamily(typeName: string | null | undefined): TypeFamily {
  const base = baseTypeName(typeName)
  if (base === null) return 'text'
  const known = FAMILY_OF_NAME.get(base)
  if (known) return known
  // A domain named for what it holds, such as email_address.
  return base.includes('email') ? 'email' : 'text'
}
