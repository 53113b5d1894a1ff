import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { useConnectionsStore } from './connections'
import { invoke } from '../bridge'
import { fromTabState, toTabState, useSessionStore } from './session'
import { groupColor, tableTabId, useTabsStore, type WorkspaceTab } from './tabs'

vi.mock('../bridge', () => ({
  invoke: vi.fn(() => Promise.resolve(null)),
  emit: vi.fn(() => Promise.resolve()),
  listen: vi.fn(() => Promise.resolve(() => {})),
  currentWindowLabel: () => 'test',
}))

const tab = (id: string, extra: Partial<WorkspaceTab> = {}): WorkspaceTab => ({
  id,
  title: id,
  type: 'sql_query',
  connectionId: '',
  isDirty: false,
  ...extra,
})

describe('tabs store', () => {
  beforeEach(() => setActivePinia(createPinia()))
  afterEach(() => vi.restoreAllMocks())

  it('activates an open tab of the same id and keeps its paging', () => {
    const tabs = useTabsStore()
    tabs.openTable('c1', 'users', 'shop', null, { page: 3, pageSize: 50 })
    tabs.addTab(tab('other'))
    tabs.openTable('c1', 'users', 'shop', null, { page: 1, pageSize: 10 })
    expect(tabs.tabs).toHaveLength(2)
    expect(tabs.activeTabId).toBe('table-c1-shop--users')
    expect(tabs.tabs[0].pagination).toEqual({ page: 3, pageSize: 50 })
  })

  it('gives same-named tables of two schemas their own tabs', () => {
    const tabs = useTabsStore()
    tabs.openTable('c1', 'users', 'db', 'sales')
    tabs.openTable('c1', 'users', 'db', 'public')
    expect(tabs.tabs.map((t) => t.id)).toEqual(['table-c1-db-sales-users', 'table-c1-db-public-users'])
    expect(tabs.tabs[1].pagination).toEqual({ page: 1, pageSize: 1000 })
    expect(tableTabId('c', null, undefined, 't')).toBe('table-c---t')
  })

  it('moves a dragged tab to the target place', () => {
    const tabs = useTabsStore()
    for (const id of ['a', 'b', 'c']) tabs.addTab(tab(id))
    tabs.reorderTabs('a', 'c')
    expect(tabs.tabs.map((t) => t.id)).toEqual(['b', 'c', 'a'])
    tabs.reorderTabs('c', 'b')
    expect(tabs.tabs.map((t) => t.id)).toEqual(['c', 'b', 'a'])
    tabs.reorderTabs('b', 'b')
    expect(tabs.tabs.map((t) => t.id)).toEqual(['c', 'b', 'a'])
  })

  it('closes the active tab to the last one and asks before closing a dirty tab', () => {
    const tabs = useTabsStore()
    for (const id of ['a', 'b', 'c']) tabs.addTab(tab(id))
    tabs.activateTab('a')
    tabs.closeTab('a')
    expect(tabs.activeTabId).toBe('c')
    tabs.tabs[0].isDirty = true
    const confirm = vi.fn(() => false)
    window.confirm = confirm
    tabs.closeTab('b')
    expect(confirm).toHaveBeenCalledWith('You have unsaved changes in "b". Are you sure you want to close it?')
    expect(tabs.tabs.map((t) => t.id)).toEqual(['b', 'c'])
    confirm.mockReturnValue(true as never)
    tabs.closeTab('b')
    tabs.closeTab('c')
    expect(tabs.tabs).toEqual([])
    expect(tabs.activeTabId).toBeNull()
  })

  it('numbers "+" tabs and takes the connection context of the active tab', () => {
    const tabs = useTabsStore()
    const connections = useConnectionsStore()
    tabs.openQueryTab()
    expect(tabs.activeTab).toMatchObject({ title: 'Query 1', connectionId: '', content: '' })
    tabs.addTab(tab('q', { connectionId: 'c9', database: 'shop', schema: 'public' }))
    expect(connections.activeConnectionId).toBe('c9')
    expect(connections.activeDatabase).toBe('shop')
    tabs.openQueryTab()
    expect(tabs.activeTab).toMatchObject({ title: 'Query 3', connectionId: 'c9', database: 'shop', schema: 'public' })
  })

  it('opens a tab for each new script, even two within one millisecond', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000)
    const tabs = useTabsStore()
    tabs.createScript('c1', null, null)
    tabs.createScript('c1', null, null)
    tabs.createTable('c1', null, null)
    tabs.createTable('c1', null, null)
    expect(tabs.tabs).toHaveLength(4)
    expect(new Set(tabs.tabs.map((t) => t.id)).size).toBe(4)
    expect(tabs.activeTabId).toBe(tabs.tabs[3].id)
  })

  it('hashes a group colour from the connection id', () => {
    expect(groupColor('')).toBe('transparent')
    // h = 'a'(97) then 'b' + (97 << 5) - 97 = 98 + 3104 - 97 = 3105; 3105 mod 360 = 225.
    expect(groupColor('ab')).toBe('hsla(225, 70%, 50%, 0.15)')
    expect(groupColor('a-very-long-connection-id-that-overflows-32-bits')).toMatch(/^hsla\(\d{1,3}, 70%, 50%, 0\.15\)$/)
  })
})

describe('session tabs', () => {
  it('keeps a tab with its database and schema through save and restore', () => {
    const sql = tab('q1', { connectionId: 'c1', database: 'shop', schema: 'public', content: 'select 1', isDirty: true })
    const state = toTabState(sql)
    expect(state).toEqual({ id: 'q1', title: 'q1', tabType: 'sql_query', connectionId: 'c1', content: 'select 1', metadata: { database: 'shop', schema: 'public' } })
    const back = fromTabState(JSON.parse(JSON.stringify(state)), new Set(['c1']))
    expect(back).toMatchObject({ id: 'q1', type: 'sql_query', database: 'shop', schema: 'public', isDirty: false, isDetached: false })

    const table = fromTabState(
      { id: 't', title: 'users', tabType: 'table_data', connectionId: 'gone', metadata: { tableName: 'users', catalog: 'db', schema: 's' } },
      new Set(['c1']),
    )
    expect(table).toMatchObject({ database: 'db', schema: 's', isDetached: true, pagination: { page: 1, pageSize: 1000 } })
  })

  it('keeps the tabs opened while the session was loading, after the restored ones and focused', async () => {
    let answer: (value: unknown) => void = () => {}
    vi.mocked(invoke).mockImplementation((cmd: string) =>
      cmd === 'load_session' ? new Promise((r) => (answer = r)) : Promise.resolve(null),
    )
    const tabs = useTabsStore()
    tabs.addTab(tab('saved-a'))
    const restoring = useSessionStore().restoreSession()
    tabs.addTab(tab('new-b'))
    answer({
      tabs: [
        { id: 'saved-a', title: 'A', tabType: 'sql_query', connectionId: '' },
        { id: 'saved-c', title: 'C', tabType: 'sql_query', connectionId: '' },
      ],
      activeTabId: 'saved-c',
    })
    await restoring
    expect(tabs.tabs.map((t) => t.id)).toEqual(['saved-a', 'saved-c', 'new-b'])
    expect(tabs.activeTabId).toBe('new-b')
  })
})
