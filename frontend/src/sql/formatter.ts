// The formatter's dialect per database kind, and formatting that never loses
// the user's text.
import { format, type SqlLanguage } from 'sql-formatter'

const DIALECTS: Record<string, SqlLanguage> = {
  mySQL: 'mysql',
  postgreSQL: 'postgresql',
  sqlServer: 'transactsql',
  sqlite: 'sqlite',
  oracle: 'plsql',
}

export function formatterDialect(dbType: string | null | undefined): SqlLanguage {
  return (dbType && DIALECTS[dbType]) || 'sql'
}

export function formatSql(text: string, dbType: string | null | undefined): string {
  try {
    return format(text, { language: formatterDialect(dbType), tabWidth: 2, useTabs: false, keywordCase: 'upper' })
  } catch (e) {
    console.error('SQL Formatting failed, falling back to original SQL:', e)
    return text
  }
}
