import { describe, expect, it } from 'vitest'
import { extractTableAliases, extractTableNames } from './scanners'

describe('extractTableNames', () => {
  it.each([
    ['SELECT * FROM users u JOIN orders o ON o.user_id = u.id', ['users', 'orders']],
    ['select * from `Users` straight_join Items', ['users', 'items']],
    ['SELECT * FROM a NATURAL   JOIN b', ['a', 'b']],
    ['UPDATE t SET x = 1; INSERT INTO log VALUES (1)', ['t', 'log']],
    ['SELECT valid_from FROM t', ['from']],
    ['SELECT valid_from t FROM x', ['t', 'x']],
    ['SELECT * FROM s.t', ['s']],
    ['SELECT * FROM a, b', ['a']],
    ['SELECT * FROM "quoted"', []],
    ['SELECT * FROM users JOIN users', ['users']],
  ])('%s', (text, expected) => {
    expect(extractTableNames(text)).toEqual(expected)
  })
})

describe('extractTableAliases', () => {
  it.each([
    ['SELECT * FROM users u JOIN orders AS o ON o.uid = u.id', { u: 'users', o: 'orders' }],
    ['SELECT * FROM `Users` `U`', { u: 'users' }],
    ['SELECT * FROM users WHERE id = 1', {}],
    ['SELECT * FROM users\nJOIN orders o ON 1', {}],
    ['SELECT * FROM a x, b y', { x: 'a' }],
    ['SELECT * FROM a t JOIN b t', { t: 'b' }],
    ['DELETE FROM items i WHERE i.id = 1', { i: 'items' }],
  ])('%s', (text, expected) => {
    expect(Object.fromEntries(extractTableAliases(text))).toEqual(expected)
  })
})
