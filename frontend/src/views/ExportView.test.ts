import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { expect, it, vi } from 'vitest'

// A core whose column listing answers when the test says so.
const core = vi.hoisted(() => ({ columns: [] as ((names: string[]) => void)[] }))

vi.mock('../bridge', () => ({
  windows: { close: vi.fn() },
  dialogs: { save: vi.fn(async () => '/out/result.csv') },
  invoke: vi.fn((cmd: string) => {
    if (cmd === 'get_stashed_export_info') return new Promise((resolve) => core.columns.push(resolve))
    return Promise.resolve(null)
  }),
}))

it('a second Next pressed while the columns load waits, then goes on to the last step', async () => {
  setActivePinia(createPinia())
  window.history.replaceState({}, '', '/export?connectionId=c1&sourceType=current&sourceName=items&isCurrent=true')
  const { default: ExportView } = await import('./ExportView.vue')
  const w = mount(ExportView, { attachTo: document.body })
  core.columns.shift()?.(['id', 'name'])
  await flushPromises()
  await w.find('[data-action="browse"]').trigger('click')
  await flushPromises()
  await w.find('[data-action="next"]').trigger('click')
  expect(w.find('[data-action="next"]').attributes('disabled')).toBeDefined()
  await w.find('[data-action="next"]').trigger('click')
  expect(core.columns).toHaveLength(1)
  core.columns.shift()!(['id', 'name'])
  await flushPromises()
  expect(w.find('[data-step="2"]').exists()).toBe(true)
  await w.find('[data-action="next"]').trigger('click')
  await flushPromises()
  expect(w.find('[data-action="start"]').exists()).toBe(true)
  w.unmount()
})
