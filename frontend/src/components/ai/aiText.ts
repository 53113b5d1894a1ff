// The texts of the AI panes: the question sent with the editor's text as
// context, the generated block, the statistics and the prompt history.
import type { AiSqlResult } from '../../types/records'

export const HISTORY_LIMIT = 20

export type AiTarget = 'SQL' | 'routine definition'

// The prompt as typed when the editor is empty; otherwise the editor's whole
// text as context with the previous prompt named.
export function buildQuestion(prompt: string, content: string | null | undefined, history: string[], target: AiTarget): string {
  if (!content) return prompt
  const previous = history[0] ?? 'the previous query'
  return `In the context of ${previous} and the current ${target} below:\n\n${content}\n\nUpdate it as follows: ${prompt}`
}

function timeOfDay(now: Date): string {
  return now.toLocaleTimeString()
}

export function generatedSqlBlock(sql: string, now = new Date()): string {
  return `-- AI Generated at ${timeOfDay(now)}:\n${sql}`
}

export function generatedRoutineBlock(sql: string, now = new Date()): string {
  return `/* AI Generated at ${timeOfDay(now)}: */\n${sql}`
}

// The content with the block after it: trailing white space dropped, then
// one empty line.
export function appendBlock(content: string, block: string): string {
  const kept = content.replace(/\s+$/, '')
  return kept ? `${kept}\n\n${block}` : block
}

export function pushHistory(history: string[], prompt: string): string[] {
  return [prompt, ...history].slice(0, HISTORY_LIMIT)
}

export function secondsText(ms: number, digits: number): string {
  return (ms / 1000).toFixed(digits)
}

export function statsSummary(r: AiSqlResult): string {
  return `${r.tokensIn} tokens in / ${r.tokensOut} out · ${secondsText(r.timeMs, 2)}s · ${r.tableCount} tables (${r.model})`
}

export function generatedMessage(r: AiSqlResult, pending: boolean): string {
  const head = pending ? 'SQL generated — review and apply below.' : 'SQL generated and applied.'
  return `${head} ${statsSummary(r)}.`
}

export function startMessage(mode: string, prompt: string): string {
  return `Starting AI generation (${mode}) with prompt: "${prompt}"...`
}

// The model name sent: only the built-in mode runs a named model file.
export function modelNameFor(mode: string, selected: string): string | null {
  return mode === 'builtin' ? selected : null
}

// A send is refused only in built-in mode with model files and none chosen.
export function needsModelChoice(mode: string, models: string[], selected: string): boolean {
  return mode === 'builtin' && models.length > 0 && !selected
}

export function showModelChoice(mode: string, models: string[], loading: boolean): boolean {
  return models.length > 0 && !loading && mode !== 'integrated'
}

export function isBlank(text: string): boolean {
  return text.trim() === ''
}
