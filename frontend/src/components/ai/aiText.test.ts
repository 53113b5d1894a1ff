import { describe, expect, it } from 'vitest'
import { appendBlock, buildQuestion, generatedMessage, generatedSqlBlock, modelNameFor, needsModelChoice, pushHistory, showModelChoice } from './aiText'

describe('question', () => {
  it.each([
    ['count users', '', [], 'SQL', 'count users'],
    ['only active', 'SELECT 1', [], 'SQL', 'In the context of the previous query and the current SQL below:\n\nSELECT 1\n\nUpdate it as follows: only active'],
    ['only active', 'SELECT 1', ['count users', 'older'], 'SQL', 'In the context of count users and the current SQL below:\n\nSELECT 1\n\nUpdate it as follows: only active'],
    // white space alone still goes along as context
    ['x', '  \n', [], 'SQL', 'In the context of the previous query and the current SQL below:\n\n  \n\n\nUpdate it as follows: x'],
    ['add a param', 'CREATE PROCEDURE p()', ['make p'], 'routine definition', 'In the context of make p and the current routine definition below:\n\nCREATE PROCEDURE p()\n\nUpdate it as follows: add a param'],
  ] as const)('%j with %j', (prompt, content, history, target, question) => {
    expect(buildQuestion(prompt, content, [...history], target)).toBe(question)
  })
})

describe('applying', () => {
  const at = new Date(2026, 0, 2, 13, 4, 5)
  const block = generatedSqlBlock('SELECT 2', at)
  it('writes the comment line above the SQL', () => {
    expect(block).toBe(`-- AI Generated at ${at.toLocaleTimeString()}:\nSELECT 2`)
  })
  it.each([
    ['SELECT 1', `SELECT 1\n\n${block}`],
    ['SELECT 1\n\n\n  \n', `SELECT 1\n\n${block}`],
    ['   ', block],
    ['', block],
  ])('append to %j', (content, result) => expect(appendBlock(content, block)).toBe(result))
})

it('keeps the newest twenty prompts first', () => {
  let history: string[] = []
  for (let i = 1; i <= 21; i++) history = pushHistory(history, `p${i}`)
  expect(history[0]).toBe('p21')
  expect(history[19]).toBe('p2')
  expect(history).not.toContain('p1')
  expect(pushHistory(['a'], 'a')).toEqual(['a', 'a'])
})

it.each([
  // mode, models, selected, loading → shown, refused, model name sent
  ['integrated', ['m.gguf'], '', false, false, false, null],
  ['cloud', ['m.gguf'], '', false, true, false, null],
  ['builtin', ['m.gguf'], '', false, true, true, ''],
  ['builtin', ['m.gguf'], 'm.gguf', false, true, false, 'm.gguf'],
  ['builtin', [], '', false, false, false, ''],
  ['builtin', ['m.gguf'], '', true, false, true, ''],
] as const)('mode %s with %j selected %j loading %s', (mode, models, selected, loading, shown, refused, sent) => {
  expect(showModelChoice(mode, [...models], loading)).toBe(shown)
  expect(needsModelChoice(mode, [...models], selected)).toBe(refused)
  expect(modelNameFor(mode, selected)).toBe(sent)
})

it.each([
  [{ sql: 's', tokensIn: 1200, tokensOut: 34, timeMs: 1534, model: 'qwen2.5:7b', tableCount: 3 }, true, 'SQL generated — review and apply below. 1200 tokens in / 34 out · 1.53s · 3 tables (qwen2.5:7b).'],
  [{ sql: 's', tokensIn: 5, tokensOut: 6, timeMs: 20, model: '', tableCount: 0 }, false, 'SQL generated and applied. 5 tokens in / 6 out · 0.02s · 0 tables ().'],
])('statistics of %j', (r, pending, text) => expect(generatedMessage(r, pending)).toBe(text))
