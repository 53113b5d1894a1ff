// The schema linter's warnings as markers on a Monaco model, run at once or
// after typing pauses; shared by every editor that lints SQL.
import type { SchemaObject } from '../../sql/scanners'
import { SqlSchemaLinter } from '../../sql/linter'
import { monaco } from './monaco'

export function useSchemaLint(
  model: () => monaco.editor.ITextModel | null | undefined,
  schema: () => SchemaObject[] | null | undefined,
  delayMs = 500,
) {
  let timer: ReturnType<typeof setTimeout> | null = null
  function lint() {
    const m = model()
    if (!m) return
    const warnings = SqlSchemaLinter(m.getValue(), schema())
    monaco.editor.setModelMarkers(
      m,
      'sql-linter',
      warnings.map((w) => ({ ...w, severity: monaco.MarkerSeverity.Warning })),
    )
  }
  function scheduleLint() {
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = null
      lint()
    }, delayMs)
  }
  function stopLint() {
    if (timer) clearTimeout(timer)
    timer = null
  }
  return { lint, scheduleLint, stopLint }
}
