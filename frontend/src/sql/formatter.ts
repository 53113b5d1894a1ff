// The formatter's dialect per database kind, and formatting that never loses
// the user's text.
import { formatDialect, mysql, plsql, postgresql, sql, sqlite, transactsql, type DialectOptions, type SqlLanguage } from 'sql-formatter'

type Token = { type: string; text: string }

// The formatter reads a word that is both a keyword and a function name
// (LIKE, IS NULL, REGEXP, DIV in MySQL; LIKE, GLOB in SQLite) as a function,
// and, with no parenthesis after it, keeps it as typed. Written so, it is the
// operator: it becomes the keyword, so that it is upper-cased like the others.
function keywordsNotCalled(dialect: DialectOptions): DialectOptions {
  const keywords = new Set(dialect.tokenizerOptions.reservedKeywords.map((k) => k.toUpperCase()))
  const previous = dialect.tokenizerOptions.postProcess
  const isComment = (t: Token | undefined) => !!t && (t.type === 'BLOCK_COMMENT' || t.type === 'LINE_COMMENT')
  return {
    ...dialect,
    tokenizerOptions: {
      ...dialect.tokenizerOptions,
      postProcess(tokens) {
        const list = previous ? previous(tokens) : tokens
        return list.map((token, i) => {
          if (token.type !== 'RESERVED_FUNCTION_NAME') return token
          let next = i + 1
          while (isComment(list[next] as Token | undefined)) next++
          const after = list[next] as Token | undefined
          if (after && after.type === 'OPEN_PAREN' && after.text === '(') return token
          // A phrase such as IS NULL or SOUNDS LIKE cannot be a name; a single
          // word is turned only when the dialect lists it as a keyword.
          const words = token.text.split(/\s+/)
          if (words.length === 1 && !keywords.has(words[0])) return token
          return { ...token, type: 'RESERVED_KEYWORD' } as typeof token
        })
      },
    },
  }
}

const DIALECTS: Record<string, SqlLanguage> = {
  mySQL: 'mysql',
  postgreSQL: 'postgresql',
  sqlServer: 'transactsql',
  sqlite: 'sqlite',
  oracle: 'plsql',
}

const OPTIONS = new Map<SqlLanguage, DialectOptions>(
  [mysql, postgresql, transactsql, sqlite, plsql, sql].map((d) => [d.name as SqlLanguage, keywordsNotCalled(d)]),
)

export function formatterDialect(dbType: string | null | undefined): SqlLanguage {
  return (dbType && DIALECTS[dbType]) || 'sql'
}

export function formatSql(text: string, dbType: string | null | undefined): string {
  try {
    const dialect = OPTIONS.get(formatterDialect(dbType))!
    return formatDialect(text, { dialect, tabWidth: 2, useTabs: false, keywordCase: 'upper' })
  } catch (e) {
    console.error('SQL Formatting failed, falling back to original SQL:', e)
    return text
  }
}
