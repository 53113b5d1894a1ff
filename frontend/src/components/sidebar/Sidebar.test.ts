import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import { useConnectionsStore } from '../../stores/connections'
import { useTabsStore } from '../../stores/tabs'
import { useUiStore } from '../../stores/ui'
import Sidebar from './Sidebar.vue'

// The core: listings by connection id, connects that fail for `refused`.
const core = vi.hoisted(() => ({
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
  objects: {} as Record<string, unknown[]>,
  refused: new Set<string>(),
  failingListing: new Set<string>(),
}))

vi.mock('../../bridge', () => ({
  emit: vi.fn(() => Promise.resolve()),
  listen: vi.fn(() => Promise.resolve(() => {})),
  invoke: vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    core.calls.push({ cmd, args })
    const config = args.config as { id: string } | undefined
    if (cmd === 'connect') {
      if (core.refused.has(config!.id)) throw 'Connection refused'
      return { serverVersion: '' }
    }
    if (cmd === 'get_objects') {
      if (core.failingListing.has(String(args.id))) throw 'Access denied for user'
      return core.objects[String(args.id)] ?? []
    }
    if (cmd === 'execute_query') return { columns: [], rows: [], affectedRows: 0 }
    return null
  }),
}))

const saved = (id: string, dbType: string, fields: Record<string, unknown> = {}) => ({
  id,
  name: id,
  dbType,
  host: 'h',
  port: 1,
  user: 'u',
  password: null,
  database: null,
  sslMode: null,
  serverVersion: null,
  group: null,
  environment: null,
  ...fields,
})

async function mountSidebar(list: ReturnType<typeof saved>[]) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { template: '<div/>' } }, { path: '/history', component: { template: '<div/>' } }] })
  useConnectionsStore().connections = list as never
  const w = mount(Sidebar, { global: { plugins: [router] }, attachTo: document.body })
  await flushPromises()
  return { w, router }
}

const rowOf = (w: Awaited<ReturnType<typeof mountSidebar>>['w'], id: string) => w.find(`[data-node-id="${id}"] > .tree-row`)
const connectionRow = (w: Awaited<ReturnType<typeof mountSidebar>>['w'], id: string) => w.find(`[data-connection-id="${id}"] .connection-row`)
const menuItem = (label: string) =>
  [...document.querySelectorAll('.popup-menu[data-menu] .popup-menu-item')].find((e) => e.textContent?.trim() === label) as HTMLElement | undefined

describe('Sidebar', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    localStorage.clear()
    core.calls = []
    core.objects = {}
    core.refused = new Set()
    core.failingListing = new Set()
    document.body.innerHTML = ''
  })

  it('expands a connection by connecting it, and a failed connect closes it again with a toast', async () => {
    core.objects.lite = [{ name: 'people', objectType: 'table' }, { name: 'adults', objectType: 'view' }]
    core.refused.add('down')
    const { w } = await mountSidebar([saved('lite', 'sqlite'), saved('down', 'mySQL')])
    await connectionRow(w, 'lite').trigger('click')
    await flushPromises()
    expect(w.find('[data-connection-id="lite"] .connected-dot').attributes('title')).toBe('Connected')
    expect(w.findAll('[data-connection-id="lite"] .tree-row').map((r) => r.text())).toEqual(['Default'])
    await connectionRow(w, 'down').trigger('click')
    await flushPromises()
    expect(useConnectionsStore().expandedConnectionIds.has('down')).toBe(false)
    expect(useUiStore().toasts.map((t) => t.message)).toEqual(['Failed to connect: Connection refused'])
    // Collapsing keeps the connection; expanding again neither connects nor lists.
    await connectionRow(w, 'lite').trigger('click')
    await connectionRow(w, 'lite').trigger('click')
    await flushPromises()
    expect(core.calls.filter((c) => c.cmd === 'connect' || c.cmd === 'get_objects').map((c) => c.cmd)).toEqual(['connect', 'get_objects', 'connect'])
  })

  it('keeps open nodes through a quick find that hides them, and closes them with the connection', async () => {
    core.objects.lite = [{ name: 'people', objectType: 'table' }, { name: 'orders', objectType: 'table' }]
    const { w } = await mountSidebar([saved('lite', 'sqlite')])
    await connectionRow(w, 'lite').trigger('click')
    await flushPromises()
    await rowOf(w, 'catalog-Default').trigger('click')
    await rowOf(w, 'cat-catalog-Default-Tables').trigger('click')
    const names = () => w.findAll('[data-connection-id="lite"] .tree-row').map((r) => r.text())
    const find = w.find('[data-connection-id="lite"] .quick-find-input')
    await find.setValue('zzz')
    expect(w.find('.tree-status').text()).toBe('No objects found')
    await find.setValue('ord')
    expect(names()).toEqual(['Default', 'Tables', 'orders'])
    await find.setValue('')
    expect(names()).toEqual(['Default', 'Tables', 'orders', 'people'])
    // Collapsed and expanded again: closed, with the quick find kept empty.
    await connectionRow(w, 'lite').trigger('click')
    await connectionRow(w, 'lite').trigger('click')
    expect(names()).toEqual(['Default'])
  })

  it('shows a failed listing with its error instead of loading for ever', async () => {
    core.failingListing.add('pg')
    const { w } = await mountSidebar([saved('pg', 'postgreSQL')])
    await connectionRow(w, 'pg').trigger('click')
    await flushPromises()
    expect(w.find('.tree-status').exists()).toBe(false)
    expect(w.find('.tree-error').text()).toContain('Access denied for user')
  })

  it('opens list tabs by node, and the "Default" catalog sets no database', async () => {
    core.objects.lite = [{ name: 'people', objectType: 'table' }]
    core.objects.pg = [
      { name: 'users', objectType: 'table', catalog: 'app', schema: 'public' },
      { name: 'total', objectType: 'function', catalog: 'app', schema: 'public' },
    ]
    const { w } = await mountSidebar([saved('lite', 'sqlite'), saved('pg', 'postgreSQL')])
    const connections = useConnectionsStore()
    const tabs = useTabsStore()
    await connectionRow(w, 'lite').trigger('click')
    await flushPromises()
    connections.setActiveContext('stale', 'stale')
    await rowOf(w, 'catalog-Default').trigger('contextmenu')
    expect([connections.activeDatabase, connections.activeSchema]).toEqual([null, null])
    await rowOf(w, 'catalog-Default').trigger('click')
    await rowOf(w, 'cat-catalog-Default-Tables').trigger('click')
    expect(tabs.tabs.map((t) => [t.type, t.title])).toEqual([['table_list', 'List: Default']])
    expect(tabs.tabs[0].database ?? null).toBe(null)

    await connectionRow(w, 'pg').trigger('click')
    await flushPromises()
    await rowOf(w, 'catalog-app').trigger('click')
    await rowOf(w, 'schema-app-public').trigger('click')
    await rowOf(w, 'cat-schema-app-public-Tables').trigger('click')
    expect(tabs.tabs.filter((t) => t.connectionId === 'pg').map((t) => t.title)).toEqual(['List: app', 'List: public'])
    expect([connections.activeDatabase, connections.activeSchema]).toEqual(['app', 'public'])
    await rowOf(w, 'cat-schema-app-public-Functions').trigger('click')
    expect(tabs.activeTab?.type).toBe('routine_list')
    await rowOf(w, 'obj-cat-schema-app-public-Tables-users').trigger('click')
    expect(tabs.activeTab?.id).toBe('table-pg-app-public-users')
  })

  it('asks before dropping a table, with its name as text, and runs on the qualified name', async () => {
    core.objects.my = [{ name: 'a<b>&c', objectType: 'table', catalog: 'shop' }]
    const { w } = await mountSidebar([saved('my', 'mySQL', { database: 'shop' })])
    await connectionRow(w, 'my').trigger('click')
    await flushPromises()
    await rowOf(w, 'catalog-shop').trigger('click')
    await rowOf(w, 'cat-catalog-shop-Tables').trigger('click')
    await rowOf(w, 'obj-cat-catalog-shop-Tables-a<b>&c').trigger('contextmenu')
    menuItem('Drop Table')!.click()
    const ui = useUiStore()
    expect([ui.confirmState.title, ui.confirmState.type, ui.confirmState.message]).toEqual([
      'Drop Table',
      'danger',
      'Are you sure you want to DROP table "a&lt;b&gt;&amp;c"? THIS CANNOT BE UNDONE AND WILL REMOVE THE TABLE STRUCTURE.',
    ])
    await ui.confirmState.onConfirm!()
    await flushPromises()
    expect(core.calls.filter((c) => c.cmd === 'execute_query').map((c) => c.args.query)).toEqual(['DROP TABLE `shop`.`a<b>&c`'])
    expect(ui.toasts.map((t) => t.message)).toEqual(['Table "a<b>&c" dropped successfully.'])
    expect(core.calls[core.calls.length - 1].cmd).toBe('get_objects')
  })

  it('keeps the view mode in local storage and hides tags when grouping by environment', async () => {
    const { w } = await mountSidebar([saved('a', 'mySQL', { environment: 'prod' }), saved('b', 'sqlite', { environment: 'dev' }), saved('c', 'mySQL')])
    expect(w.findAll('.group-header')).toHaveLength(0)
    expect(w.findAll('.env-tag').map((t) => t.text())).toEqual(['prod', 'dev'])
    await w.find('[title="Group by environment"]').trigger('click')
    expect(localStorage.getItem('sidebar-view-mode')).toBe('environment')
    expect(w.findAll('.group-label').map((t) => t.text())).toEqual(['Dev', 'Prod', 'Ungrouped'])
    expect(w.findAll('.env-tag')).toHaveLength(0)
    await w.find('.group-header').trigger('click')
    expect(w.find('[data-connection-id="b"]').exists()).toBe(false)
    w.unmount()
    localStorage.setItem('sidebar-view-mode', 'odd')
    const again = await mountSidebar([saved('a', 'mySQL')])
    expect(again.w.findAll('.view-mode-btn.active')).toHaveLength(0)
    expect(again.w.find('.group-label').text()).toBe('MySQL')
  })

  it('says so when nothing is saved, but not when the filter hides everything', async () => {
    const { w } = await mountSidebar([])
    expect(w.find('.sidebar-empty').text()).toBe('No connections saved')
    useConnectionsStore().connections = [saved('a', 'mySQL')] as never
    await w.find('.sidebar-filter-input').setValue('zzz')
    expect(w.find('.sidebar-empty').exists()).toBe(false)
    expect(w.findAll('.connection-row')).toHaveLength(0)
  })
})
