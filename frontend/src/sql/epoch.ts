// Epoch-time columns of the help panel and the expression that turns one
// into a date-time in a dialect.
import { escapeSnippetText } from './snippets'

const EPOCH_HINTS = ['stamp', 'epoch', 'unix', 'millis', 'mili', 'created_at', 'updated_at', 'time_int', 'date_int']

export interface EpochColumn {
  name: string
  dataType: string
  comment?: string | null
}

export function isEpochColumn(col: EpochColumn): boolean {
  const type = col.dataType.toLowerCase()
  if (type.includes('date') || type.includes('time') || type.includes('timestamp')) return false
  const name = col.name.toLowerCase()
  const comment = (col.comment ?? '').toLowerCase()
  return EPOCH_HINTS.some((h) => name.includes(h) || comment.includes(h))
}

function inMilliseconds(col: EpochColumn): boolean {
  const name = col.name.toLowerCase()
  const comment = (col.comment ?? '').toLowerCase()
  return ['ms', 'millis', 'mili'].some((h) => comment.includes(h)) || name.includes('ms') || name.includes('millis')
}

// A snippet text; the column name is the default of tab stop 1 and is
// escaped, so a name holding "$" or "}" is inserted as written.
export function convertExpression(dialect: string, col: EpochColumn): string {
  const ms = inMilliseconds(col)
  const stop = '${1:' + escapeSnippetText(col.name) + '}'
  switch (dialect) {
    case 'postgreSQL':
      return ms ? `TO_TIMESTAMP(${stop} / 1000.0)` : `TO_TIMESTAMP(${stop})`
    case 'mySQL':
      return ms ? `FROM_UNIXTIME(${stop} / 1000)` : `FROM_UNIXTIME(${stop})`
    case 'sqlite':
      return ms ? `DATETIME(${stop} / 1000, 'unixepoch')` : `DATETIME(${stop}, 'unixepoch')`
    case 'sqlServer':
      return ms ? `DATEADD(millisecond, ${stop}, '1970-01-01')` : `DATEADD(second, ${stop}, '1970-01-01')`
    case 'oracle':
      return `TO_TIMESTAMP('1970-01-01 00:00:00','YYYY-MM-DD HH24:MI:SS') + NUMTODSINTERVAL(${stop}${ms ? ' / 1000' : ''}, 'SECOND')`
    case 'mongoDB':
      return ['{', '  \\$toDate: "\\$' + escapeSnippetText(col.name) + '"', '\\}'].join('\n')
    default:
      return stop
  }
}
