import { describe, expect, it } from 'vitest'
import { escapeSnippetText, SqlSnippetLibrary, toSnippet } from './snippets'

describe('SqlSnippetLibrary', () => {
  it('has 11 entries, each in all six dialects', () => {
    expect(SqlSnippetLibrary.map((s) => s.id)).toEqual([
      'dt_cast_date', 'dt_format_str', 'dt_epoch_to_ts', 'dt_ts_to_epoch', 'dt_current', 'dt_add_interval',
      'tz_convert', 'json_extract', 'cond_coalesce', 'cond_case', 'win_row_number',
    ])
    for (const s of SqlSnippetLibrary) {
      expect(Object.keys(s.dialects).sort()).toEqual(['mongoDB', 'mySQL', 'oracle', 'postgreSQL', 'sqlServer', 'sqlite'])
    }
  })

  it('gives every example without tab stops', () => {
    for (const s of SqlSnippetLibrary) for (const d of Object.values(s.dialects)) expect(d.example).not.toMatch(/\$\{\d/)
  })
})

describe('toSnippet', () => {
  it.each([
    ['CAST(${1:column} AS DATE)', 'CAST(${1:column} AS DATE)'],
    ["JSON_EXTRACT(${1:column}, '$.${2:key}')", "JSON_EXTRACT(${1:column}, '\\$.${2:key}')"],
    ['{\n  $toDate: "$${1:col}"\n}', '{\n  \\$toDate: "\\$${1:col}"\n\\}'],
    ['if: { ${1:condition} },', 'if: { ${1:condition} \\},'],
    ['rowNumber: { $documentNumber: {} }', 'rowNumber: { \\$documentNumber: {\\} \\}'],
    ['$$NOW', '\\$\\$NOW'],
    ['a\\b $0', 'a\\\\b $0'],
    ["STRFTIME('${2:%Y-%m-%d %H:%M:%S}', ${1:column})", "STRFTIME('${2:%Y-%m-%d %H:%M:%S}', ${1:column})"],
  ])('%j', (code, snippet) => {
    expect(toSnippet(code)).toBe(snippet)
  })

  it('escapes a plain name', () => {
    expect(escapeSnippetText('we$ird}\\name')).toBe('we\\$ird\\}\\\\name')
  })
})
