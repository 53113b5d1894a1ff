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
