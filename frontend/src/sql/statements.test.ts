import { describe, expect, it } from 'vitest'
import { splitStatements } from './statements'

describe('splitStatements', () => {
  it.each([
    ['two statements, trailing ;', 'SELECT 1; SELECT 2;', undefined, ['SELECT 1', 'SELECT 2']],
    ['semicolons only', ' ; ;; ', undefined, []],
    ['; in a string', "SELECT 'a;b'; SELECT 2", undefined, ["SELECT 'a;b'", 'SELECT 2']],
    ['doubled quote in a string', "SELECT 'it''s;'; SELECT 2", undefined, ["SELECT 'it''s;'", 'SELECT 2']],
    ['; in a double-quoted identifier', 'SELECT "a;b" FROM t; SELECT 2', undefined, ['SELECT "a;b" FROM t', 'SELECT 2']],
    ['; in a backquoted identifier', 'SELECT `a;b` FROM t; SELECT 2', 'mySQL', ['SELECT `a;b` FROM t', 'SELECT 2']],
    ['; in a bracketed identifier', 'SELECT [a;]]b] FROM t; SELECT 2', 'sqlServer', ['SELECT [a;]]b] FROM t', 'SELECT 2']],
    ['; in a line comment', 'SELECT 1 -- one; two\n; SELECT 2', undefined, ['SELECT 1 -- one; two', 'SELECT 2']],
    ['; in a block comment', 'SELECT /* a; b */ 1; SELECT 2', undefined, ['SELECT /* a; b */ 1', 'SELECT 2']],
    ['a trailing comment is no statement', 'SELECT 1; -- done', undefined, ['SELECT 1']],
    ['MySQL # comment', 'SELECT 1; # a;b', 'mySQL', ['SELECT 1']],
    ['MySQL backslash escape', "SELECT 'a\\';b'; SELECT 2", 'mySQL', ["SELECT 'a\\';b'", 'SELECT 2']],
    ['PostgreSQL keeps a backslash literal', "SELECT 'C:\\'; SELECT 2", 'postgreSQL', ["SELECT 'C:\\'", 'SELECT 2']],
    ['PostgreSQL E-string escape', "SELECT E'a\\';b'; SELECT 2", 'postgreSQL', ["SELECT E'a\\';b'", 'SELECT 2']],
    [
      'dollar-quoted body',
      'CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END; $$ LANGUAGE plpgsql; SELECT f()',
      'postgreSQL',
      ['CREATE FUNCTION f() RETURNS int AS $$ BEGIN RETURN 1; END; $$ LANGUAGE plpgsql', 'SELECT f()'],
    ],
    ['tagged dollar quote with $$ inside', "SELECT $fn$ a; $$ b; $fn$; SELECT 2", 'postgreSQL', ['SELECT $fn$ a; $$ b; $fn$', 'SELECT 2']],
    ['a parameter is no dollar quote', 'SELECT $1; SELECT 2', 'postgreSQL', ['SELECT $1', 'SELECT 2']],
    ['unterminated quote keeps the rest', "SELECT 'abc; SELECT 2", undefined, ["SELECT 'abc; SELECT 2"]],
    ['unterminated block comment', 'SELECT 1; /* a; b', undefined, ['SELECT 1']],
  ])('%s', (_name, text, dbType, expected) => {
    expect(splitStatements(text, dbType)).toEqual(expected)
  })
})
