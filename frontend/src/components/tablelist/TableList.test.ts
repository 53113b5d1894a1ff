import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { useConnectionsStore } from '../../stores/connections'
import { useTabsStore } from '../../stores/tabs'
import { useUiStore } from '../../stores/ui'
import TableList from './TableList.vue'

// The core as the list sees it: a table listing per kind, statements that
// fail when they name a table in `failing`, and every call recorded.
const core = vi.hoisted(() => ({
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  rows: [] as Record<string, unknown>[],
  failing: new Set<string>(),
}))

vi.mock('../../bridge', () => ({
  emit: vi.fn(() => Promise.resolve()),
  listen: vi.fn(() => Promise.resolve(() => {})),
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    core.calls.push({ cmd, args })
    if (cmd === 'get_table_list') return { columns: Object.keys(core.rows[0] ?? { Name: '' }), rows: core.rows.map((r) => ({ ...r })) }
    if (cmd === 'execute_query') {
      const sql = String(args.query)
      for (const name of core.failing) if (sql.includes(name)) throw `cannot drop ${name}`
      return { columns: [], rows: [], affectedRows: 0 }
    }
    if (cmd === 'get_objects') return []
    return null
  }),
}))

const statements = () => core.calls.filter((c) => c.cmd === 'execute_query').map((c) => c.args.query)

async function mountList(dbType: string, rows: Record<string, unknown>[], metadata: Record<string, string> = {}) {
  core.rows = rows
  const connections = useConnectionsStore()
  connections.connections = [
    { id: 'c1', name: 'Shop', dbType, host: 'h', port: 1, user: 'u', password: null, database: null, sslMode: null, serverVersion: null, group: null, environment: null },
  ] as never
  connections.connectedIds = new Set(['c1'])
  useTabsStore().addTab({ id: 'list1', title: 'List: x', type: 'table_list', connectionId: 'c1', metadata, isDirty: false } as never)
  const w = mount(TableList, { props: { tabId: 'list1' }, attachTo: document.body })
  await flushPromises()
  return w
}

const rowNamed = (w: Awaited<ReturnType<typeof mountList>>, name: string) =>
  w.findAll('tbody tr').find((r) => r.find('.tl-name').text() === name)!

async function confirm() {
  const ui = useUiStore()
  expect(ui.confirmState.show).toBe(true)
  await ui.confirmState.onConfirm!()
  ui.confirmState.show = false
  await flushPromises()
}

describe('TableList', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    core.calls = []
    core.failing = new Set()
    document.body.innerHTML = ''
  })

  it('filters by name, counts in the footer and selects with Ctrl', async () => {
    const w = await mountList('postgreSQL', [{ Name: 'customer' }, { Name: 'orders' }, { Name: 'big' }, { Name: 'x<y&z' }], {
      catalog: 'shop',
      schema: 'public',
    })
    expect(w.find('.tl-footer').text()).toBe('4 tables')
    expect(w.find('.tl-connection-place').text()).toBe('shop.public')
    await w.find('.tl-filter-input').setValue('OR')
    expect(w.find('.tl-footer').text()).toBe('1 tables (filtered)')
    await w.find('.tl-filter-input').setValue('')
    await rowNamed(w, 'customer').trigger('click')
    await rowNamed(w, 'orders').trigger('click', { ctrlKey: true })
    expect(w.find('.tl-footer').text()).toBe('4 tables · 2 selected')
    expect(w.find('button[title="Edit Table"]').attributes('disabled')).toBeDefined()
    await rowNamed(w, 'orders').trigger('click', { ctrlKey: true })
    await rowNamed(w, 'customer').trigger('click', { ctrlKey: true })
    for (const title of ['Edit Table', 'Import', 'Export', 'Truncate', 'Empty Table', 'Drop Table']) {
      expect(w.find(`button[title="${title}"]`).attributes('disabled'), title).toBeDefined()
    }
  })

  it('a bulk drop stops at the first failure and neither reloads nor reports success', async () => {
    const w = await mountList('mySQL', [{ Name: 'a' }, { Name: 'b' }, { Name: 'c' }], { catalog: 'shop' })
    core.failing.add('`b`')
    await rowNamed(w, 'a').trigger('click')
    await rowNamed(w, 'b').trigger('click', { ctrlKey: true })
    await rowNamed(w, 'c').trigger('click', { ctrlKey: true })
    await w.find('button[title="Drop Table"]').trigger('click')
    expect(useUiStore().confirmState.message).toBe(
      'Drop <strong class="confirm-name">3 tables</strong><br><span class="confirm-name-list">a, b, c</span>? THIS CANNOT BE UNDONE.',
    )
    const listings = core.calls.filter((c) => c.cmd === 'get_table_list').length
    await confirm()
    expect(statements()).toEqual(['DROP TABLE `shop`.`a`', 'DROP TABLE `shop`.`b`'])
    expect(useUiStore().toasts.map((t) => [t.message, t.type])).toEqual([['cannot drop `b`', 'error']])
    expect(core.calls.filter((c) => c.cmd === 'get_table_list').length).toBe(listings)
  })

  it('after an operation the selection follows the tables still there, by name', async () => {
    const w = await mountList('sqlite', [{ Name: 'a', Type: 'table' }, { Name: 'b', Type: 'table' }])
    await rowNamed(w, 'a').trigger('click')
    await rowNamed(w, 'b').trigger('click', { ctrlKey: true })
    await w.find('button[title="Empty Table"]').trigger('click')
    expect(useUiStore().confirmState.message).toBe('Delete ALL rows from 2 tables?')
    core.rows = [{ Name: 'b', Type: 'table' }, { Name: 'c', Type: 'table' }]
    await confirm()
    expect(statements()).toEqual(['DELETE FROM "a"', 'DELETE FROM "b"'])
    expect(useUiStore().toasts.map((t) => t.message)).toEqual(['2 table(s) emptied.'])
    expect(w.findAll('tbody tr.selected').map((r) => r.find('.tl-name').text())).toEqual(['b'])
    expect(w.find('.tl-footer').text()).toBe('2 tables · 1 selected')
  })

  it('on SQL Server a row acts in its own schema, whatever schema the tab has', async () => {
    const w = await mountList('sqlServer', [{ Name: 'orders', Schema: 'sales', Type: 'BASE TABLE' }], { catalog: 'shop', schema: 'dbo' })
    await rowNamed(w, 'orders').trigger('contextmenu', { clientX: 10, clientY: 10 })
    await flushPromises()
    const item = [...document.querySelectorAll('.popup-menu-item')].find((e) => e.textContent?.trim() === 'Drop Table') as HTMLElement
    item.click()
    expect(useUiStore().confirmState.message).toBe(
      'Are you sure you want to DROP table <strong class="confirm-name">orders</strong>? THIS CANNOT BE UNDONE.',
    )
    await confirm()
    expect(statements()).toEqual(['DROP TABLE [shop].[sales].[orders]'])
    await rowNamed(w, 'orders').trigger('dblclick')
    expect(useTabsStore().tabs.map((t) => t.id)).toContain('table-c1-shop-sales-orders')
  })

  it('shows a failed listing with its error text', async () => {
    core.rows = []
    const connections = useConnectionsStore()
    connections.connections = [] as never
    useTabsStore().addTab({ id: 'list1', title: 'List', type: 'table_list', connectionId: 'gone', isDirty: false } as never)
    const { invoke } = await import('../../bridge')
    vi.mocked(invoke).mockRejectedValueOnce('Connection gone not found')
    const w = mount(TableList, { props: { tabId: 'list1' } })
    await flushPromises()
    expect(w.find('.tl-error-text').text()).toBe('Connection gone not found')
    expect(w.find('.tl-footer').exists()).toBe(false)
  })
})
