import { afterEach, expect, it, vi } from 'vitest'
import { withTimeout } from './aiSettingsModel'

afterEach(() => vi.useRealTimers())

it('gives up with its message when no answer comes in time, and passes answers and failures through', async () => {
  vi.useFakeTimers()
  const never = withTimeout(new Promise(() => {}), 15000, 'no answer')
  vi.advanceTimersByTime(15000)
  await expect(never).rejects.toBe('no answer')
  await expect(withTimeout(Promise.resolve(['m']), 15000, 'x')).resolves.toEqual(['m'])
  await expect(withTimeout(Promise.reject('Failed to connect to Ollama: refused'), 15000, 'x')).rejects.toBe('Failed to connect to Ollama: refused')
})
