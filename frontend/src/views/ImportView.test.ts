import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, expect, it, vi } from 'vitest'

// A core whose table definitions answer when the test says so.
const core = vi.hoisted(() => ({
  definitions: [] as { table: string; answer: (columns: { name: string; dataType: string }[]) => void }[],
  previews: 0,
}))

vi.mock('../bridge', () => ({
  listen: vi.fn(async () => () => {}),
  windows: { close: vi.fn() },
  dialogs: { open: vi.fn(async () => '/data/orders.csv') },
  invoke: vi.fn((cmd: string, args: Record<string, unknown>) => {
    if (cmd === 'get_table_list') return Promise.resolve({ rows: [{ Name: 'orders' }, { Name: 'orders_archive' }] })
    if (cmd === 'get_file_preview') {
      core.previews++
      return Promise.resolve({ columns: ['id', 'total'], rows: [['1', '9.5']], sheets: null })
    }
    if (cmd === 'get_table_definition') {
      return new Promise((resolve) =>
        core.definitions.push({ table: String(args.tableName), answer: (columns) => resolve({ name: args.tableName, columns }) }),
      )
    }
    return Promise.resolve(null)
  }),
}))

beforeEach(() => {
  setActivePinia(createPinia())
  core.definitions = []
  window.history.replaceState({}, '', '/import?connectionId=c1')
})

it('keeps the mapping of the table chosen last when an earlier definition answers late', async () => {
  const { default: ImportView } = await import('./ImportView.vue')
  const w = mount(ImportView, { attachTo: document.body })
  await flushPromises()
  await w.find('[data-action="browse"]').trigger('click')
  await flushPromises()
  const pick = async (table: string) => {
    await w.find('input[name="targetTable"]').trigger('focus')
    await w.find(`[data-table="${table}"]`).trigger('click')
  }
  await pick('orders')
  await pick('orders_archive')
  const [orders, archive] = core.definitions
  archive.answer([{ name: 'ID', dataType: 'bigint' }])
  await flushPromises()
  orders.answer([{ name: 'id', dataType: 'int' }, { name: 'total', dataType: 'numeric' }])
  await flushPromises()

  await w.find('[data-action="next"]').trigger('click')
  core.definitions[core.definitions.length - 1].answer([{ name: 'ID', dataType: 'bigint' }])
  await flushPromises()
  const rows = w.findAll('.mapping-table tbody tr').map((r) => [r.attributes('data-source'), (r.find('select').element as HTMLSelectElement).value])
  expect(rows).toEqual([['id', 'ID'], ['total', '']])
  expect((w.find('tr[data-source="id"] input[name="type"]').element as HTMLInputElement).value).toBe('bigint')
  w.unmount()
})

it('maps the columns of the chosen table when Next is pressed before its definition has answered', async () => {
  const { default: ImportView } = await import('./ImportView.vue')
  const w = mount(ImportView, { attachTo: document.body })
  await flushPromises()
  await w.find('input[name="targetTable"]').trigger('focus')
  await w.find('[data-table="orders"]').trigger('click')
  await w.find('[data-action="browse"]').trigger('click')
  await flushPromises()
  // A slow core: the choice's definition is still out when Next asks again.
  await w.find('[data-action="next"]').trigger('click')
  const [fromChoice, fromNext] = core.definitions
  fromChoice.answer([{ name: 'id', dataType: 'int' }, { name: 'total', dataType: 'numeric' }])
  await flushPromises()
  fromNext.answer([{ name: 'id', dataType: 'int' }, { name: 'total', dataType: 'numeric' }])
  await flushPromises()
  const rows = w.findAll('.mapping-table tbody tr').map((r) => [r.attributes('data-source'), (r.find('select').element as HTMLSelectElement).value])
  expect(rows).toEqual([['id', 'id'], ['total', 'total']])
  w.unmount()
})
