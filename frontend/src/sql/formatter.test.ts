import { expect, it } from 'vitest'
import { formatSql, formatterDialect } from './formatter'

it.each([
  ['mySQL', 'mysql'],
  ['postgreSQL', 'postgresql'],
  ['sqlServer', 'transactsql'],
  ['sqlite', 'sqlite'],
  ['oracle', 'plsql'],
  ['mongoDB', 'sql'],
  [undefined, 'sql'],
])('formatter dialect of %s is %s', (dbType, dialect) => {
  expect(formatterDialect(dbType)).toBe(dialect)
})

it('formats per dialect and keeps the text when the formatter fails', () => {
  expect(formatSql('select a::int from t where x = 1', 'postgreSQL')).toBe('SELECT\n  a::int\nFROM\n  t\nWHERE\n  x = 1')
  expect(formatSql('select [a b] from t', 'sqlServer')).toBe('SELECT\n  [a b]\nFROM\n  t')
  const broken = "select 'unterminated"
  expect(formatSql(broken, 'postgreSQL')).toBe(broken)
})

// Every keyword the dialect knows comes out in upper case, the operators that
// are also function names (LIKE, IS NULL, REGEXP, GLOB) included; a function
// called with parentheses and the names of the user's columns stay as typed.
it.each([
  [
    'mySQL',
    `select name from t where a = 1 and name like "a%" or b not like 'c' and e is null and f regexp 'x' and g rlike 'y' and h div 2 and left(name, 1) = 'x'`,
    `SELECT\n  name\nFROM\n  t\nWHERE\n  a = 1\n  AND name LIKE "a%"\n  OR b NOT LIKE 'c'\n  AND e IS NULL\n  AND f REGEXP 'x'\n  AND g RLIKE 'y'\n  AND h DIV 2\n  AND left(name, 1) = 'x'`,
  ],
  ['sqlite', `select * from t where name like 'a%' and b glob 'x*' and c is not null`, `SELECT\n  *\nFROM\n  t\nWHERE\n  name LIKE 'a%'\n  AND b GLOB 'x*'\n  AND c IS NOT NULL`],
  ['postgreSQL', `select * from t where name ilike 'a%' and c is null`, `SELECT\n  *\nFROM\n  t\nWHERE\n  name ILIKE 'a%'\n  AND c IS NULL`],
])('%s upper-cases every keyword', (dbType, text, formatted) => {
  expect(formatSql(text, dbType)).toBe(formatted)
})
