import { describe, expect, it } from 'vitest'
import { countQueryFor, pageQueryFor, qualifiedNameFor, quoteIdentifierFor } from './identifiers'

describe('quoteIdentifierFor', () => {
  it.each([
    ['mySQL', 'users', '`users`'],
    ['mySQL', 'we`ird', '`we``ird`'],
    ['sqlServer', 'a]b', '[a]]b]'],
    ['sqlServer', '[x]', '[[x]]]'],
    ['postgreSQL', 'Mixed"Case', '"Mixed""Case"'],
    ['sqlite', 'a`b]c', '"a`b]c"'],
    [undefined, 'x"', '"x"""'],
    ['mySQL', '', ''],
  ])('%s %s', (dbType, name, expected) => {
    expect(quoteIdentifierFor(dbType, name)).toBe(expected)
  })
})

describe('qualifiedNameFor', () => {
  it.each([
    ['mySQL', 't', 'db', null, '`db`.`t`'],
    ['postgreSQL', 't', 'db', 'public', '"db"."public"."t"'],
    ['postgreSQL', 't', null, 's"x', '"s""x"."t"'],
    ['sqlServer', 'o]rders', 'shop', 'dbo', '[shop].[dbo].[o]]rders]'],
    ['sqlite', 't', '', '', '"t"'],
  ])('%s', (dbType, name, db, schema, expected) => {
    expect(qualifiedNameFor(dbType, name, db, schema)).toBe(expected)
  })
})

describe('page and count queries', () => {
  it.each([
    ['postgreSQL', 3, 'SELECT * FROM "t" LIMIT 1000 OFFSET 2000', 'SELECT COUNT(*) as total FROM "t"'],
    ['sqlServer', 2, 'SELECT * FROM "t" ORDER BY (SELECT NULL) OFFSET 1000 ROWS FETCH NEXT 1000 ROWS ONLY', 'SELECT COUNT(*) as total FROM "t"'],
    ['mongoDB', 1, 'orders {}', 'orders {}'],
  ])('%s page %i', (dbType, page, pageQuery, countQuery) => {
    expect(pageQueryFor(dbType, '"t"', 'orders', 1000, (page - 1) * 1000)).toBe(pageQuery)
    expect(countQueryFor(dbType, '"t"', 'orders')).toBe(countQuery)
  })
})
