// The schema linter's warnings as markers on a Monaco model, run at once or
// after typing pauses; shared by every editor that lints SQL.
import { invoke } from '../../bridge'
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

// The connection's cached schema listing, which the linter and completion
// read; null when the core has none or cannot answer.
export async function loadSchemaListing(connectionId: string): Promise<SchemaObject[] | null> {
  try {
    const answer = await invoke<string | null>('get_schema_cache', { id: connectionId })
    if (answer === null || answer === undefined) return null
    const parsed = typeof answer === 'string' ? JSON.parse(answer) : answer
    return Array.isArray(parsed) ? (parsed as SchemaObject[]) : null
  } catch (e) {
    console.error('Failed to load schema cache:', e)
    return null
  }
}
