// The linter's tokens: words, quoted strings, dots and single other
// characters, with 1-based line and column ranges (end one past the last).
export type TokenKind = 'word' | 'string' | 'dot' | 'other'

export interface SqlToken {
  text: string
  kind: TokenKind
  line: number
  startColumn: number
  endColumn: number
}

const isWordChar = (ch: string) => /[A-Za-z0-9_]/.test(ch)

export function tokenizeSql(text: string): SqlToken[] {
  const tokens: SqlToken[] = []
  let inBlockComment = false
  const lines = text.split('\n')
  for (let l = 0; l < lines.length; l++) {
    const line = lines[l]
    const lineNo = l + 1
    let i = 0
    while (i < line.length) {
      const ch = line[i]
      if (inBlockComment) {
        if (ch === '*' && line[i + 1] === '/') {
          inBlockComment = false
          i += 2
        } else i++
        continue
      }
      if (ch === '/' && line[i + 1] === '*') {
        inBlockComment = true
        i += 2
        continue
      }
      if (ch === '-' && line[i + 1] === '-') break
      if (/\s/.test(ch)) {
        i++
        continue
      }
      if (ch === "'" || ch === '"' || ch === '`') {
        const start = i
        let content = ''
        i++
        while (i < line.length && line[i] !== ch) {
          if (line[i] === '\\' && i + 1 < line.length) {
            content += line[i + 1]
            i += 2
          } else content += line[i++]
        }
        if (i < line.length) i++
        tokens.push({ text: content, kind: 'string', line: lineNo, startColumn: start + 1, endColumn: i + 1 })
        continue
      }
      if (ch === '.') {
        tokens.push({ text: '.', kind: 'dot', line: lineNo, startColumn: i + 1, endColumn: i + 2 })
        i++
        continue
      }
      if (isWordChar(ch)) {
        const start = i
        while (i < line.length && isWordChar(line[i])) i++
        tokens.push({ text: line.slice(start, i), kind: 'word', line: lineNo, startColumn: start + 1, endColumn: i + 1 })
        continue
      }
      tokens.push({ text: ch, kind: 'other', line: lineNo, startColumn: i + 1, endColumn: i + 2 })
      i++
    }
  }
  return tokens
}
