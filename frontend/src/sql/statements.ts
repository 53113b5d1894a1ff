// Cuts an editor text into the statements sent one by one. A ";" ends a
// statement only outside string literals, quoted identifiers, comments and
// PostgreSQL dollar-quoted bodies.

function dollarTagAt(text: string, i: number): string | null {
  const m = /^\$([A-Za-z_][A-Za-z0-9_]*)?\$/.exec(text.slice(i, i + 66))
  return m ? m[0] : null
}

// True when the piece holds something besides blanks and comments: a piece
// of comments only would reach the server as an empty query.
function hasCode(piece: string, dbType?: string): boolean {
  return stripComments(piece, dbType).trim() !== ''
}

function stripComments(piece: string, dbType?: string): string {
  let out = ''
  scan(piece, dbType, (ch) => (out += ch), () => {})
  return out
}

// Walks the text; `code` receives every character outside comments (quoted
// text included), `end` is called at each statement-ending ";".
function scan(text: string, dbType: string | undefined, code: (ch: string, i: number) => void, end: (i: number) => void) {
  const backslashEscapes = dbType === 'mySQL'
  const hashComments = dbType === 'mySQL'
  const dollarQuotes = dbType === undefined || dbType === 'postgreSQL'
  const nestedComments = dbType === undefined || dbType === 'postgreSQL'
  const n = text.length
  let i = 0
  while (i < n) {
    const ch = text[i]
    const next = text[i + 1]
    if (ch === '-' && next === '-') {
      while (i < n && text[i] !== '\n') i++
      continue
    }
    if (ch === '#' && hashComments) {
      while (i < n && text[i] !== '\n') i++
      continue
    }
    if (ch === '/' && next === '*') {
      let depth = 1
      i += 2
      while (i < n && depth > 0) {
        if (text[i] === '*' && text[i + 1] === '/') {
          depth--
          i += 2
        } else if (nestedComments && text[i] === '/' && text[i + 1] === '*') {
          depth++
          i += 2
        } else i++
      }
      code(' ', i)
      continue
    }
    if (ch === "'" || ch === '"' || ch === '`' || ch === '[') {
      const close = ch === '[' ? ']' : ch
      // PostgreSQL's E'...' strings take backslash escapes too.
      const escapes = (backslashEscapes && ch !== '[') || (ch === "'" && /[eE]/.test(text[i - 1] ?? '') && !/\w/.test(text[i - 2] ?? ''))
      code(ch, i)
      i++
      while (i < n) {
        const c = text[i]
        if (escapes && c === '\\' && i + 1 < n) {
          code(c, i)
          code(text[i + 1], i + 1)
          i += 2
          continue
        }
        code(c, i)
        i++
        if (c === close) {
          // A doubled closing character is part of the text.
          if (text[i] === close) {
            code(text[i], i)
            i++
            continue
          }
          break
        }
      }
      continue
    }
    if (ch === '$' && dollarQuotes && !/[\w$]/.test(text[i - 1] ?? '')) {
      const tag = dollarTagAt(text, i)
      if (tag) {
        const close = text.indexOf(tag, i + tag.length)
        const stop = close < 0 ? n : close + tag.length
        for (let k = i; k < stop; k++) code(text[k], k)
        i = stop
        continue
      }
    }
    if (ch === ';') {
      end(i)
      i++
      continue
    }
    code(ch, i)
    i++
  }
}

export function splitStatements(text: string, dbType?: string): string[] {
  const pieces: string[] = []
  let start = 0
  scan(text, dbType, () => {}, (i) => {
    pieces.push(text.slice(start, i))
    start = i + 1
  })
  pieces.push(text.slice(start))
  return pieces.map((p) => p.trim()).filter((p) => p !== '' && hasCode(p, dbType))
}
