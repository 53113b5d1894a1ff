// The main window's open tabs: their order, the active one, the collapsed
// groups of the strip and the attach-connection dialog. Every opening action
// builds the tab's record by its kind's id and title rule and hands it to addTab.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { useConnectionsStore } from './connections'

export type TabType =
  | 'sql_query'
  | 'query'
  | 'table_data'
  | 'table_list'
  | 'table_structure'
  | 'script_list'
  | 'routine_editor'
  | 'routine_list'
  | 'view_editor'
  | 'ai_sql'
  | 'ai_routine_editor'

export interface TabMetadata {
  tableName?: string
  catalog?: string | null
  schema?: string | null
  // SQL tabs keep their context here in the saved session.
  database?: string | null
  name?: string
  routineType?: string
  [key: string]: unknown
}

export interface TabPagination {
  page: number
  pageSize: number
  total?: number
}

export interface WorkspaceTab {
  id: string
  title: string
  // A TabType, or any text a restored session holds.
  type: TabType | string
  connectionId: string
  database?: string | null
  schema?: string | null
  content?: string
  filePath?: string
  metadata?: TabMetadata
  pagination?: TabPagination
  isDirty: boolean
  isDetached?: boolean
  aiPromptOpen?: boolean
  showDetail?: boolean
}

export const DEFAULT_PAGE_SIZE = 1000

// A short random text of base-36 digits for the "+" tabs.
export function randomTabId(): string {
  return Math.random().toString(36).substring(7) || Math.random().toString(36).substring(2)
}

// Table tabs carry catalog and schema, so same-named tables of two databases
// or schemas get their own tabs; absent parts are written empty.
export function tableTabId(connectionId: string, catalog: string | null | undefined, schema: string | null | undefined, table: string) {
  return `table-${connectionId}-${catalog ?? ''}-${schema ?? ''}-${table}`
}

export function tableListTabId(connectionId: string, catalog: string | null | undefined, schema: string | null | undefined) {
  return `table-list-${connectionId}-${catalog ?? ''}-${schema ?? ''}`
}

// The strip's group colour of a connection: a hue hashed from the id.
export function groupColor(connectionId: string | null | undefined): string {
  if (!connectionId) return 'transparent'
  let h = 0
  for (let i = 0; i < connectionId.length; i++) h = connectionId.charCodeAt(i) + ((h << 5) - h)
  return `hsla(${Math.abs(h) % 360}, 70%, 50%, 0.15)`
}

type QueryRunner = (tabId: string) => Promise<unknown>
let queryRunner: QueryRunner | null = null

// The query store registers its executeQueryInTab here; the tabs and session
// stores run a table tab's query through it.
export function setTabQueryRunner(runner: QueryRunner | null) {
  queryRunner = runner
}

export async function runTabQuery(tabId: string) {
  if (queryRunner) await queryRunner(tabId)
}

// An id for a new tab. The time alone repeats when two tabs open within one
// millisecond (a script opened twice by code), and the second would only
// focus the first.
let tabSequence = 0
export function newTabId(prefix: string): string {
  tabSequence += 1
  return `${prefix}-${Date.now()}-${tabSequence}`
}

export const useTabsStore = defineStore('tabs', () => {
  const tabs = ref<WorkspaceTab[]>([])
  const activeTabId = ref<string | null>(null)
  const collapsedTabGroups = ref<Set<string>>(new Set())
  const showReconnectModal = ref(false)
  const tabToReconnect = ref<WorkspaceTab | null>(null)

  const activeTab = computed(() => tabs.value.find((t) => t.id === activeTabId.value))

  function applyContext(tab: WorkspaceTab | undefined) {
    if (!tab || !tab.connectionId) return
    const connections = useConnectionsStore()
    connections.activeConnectionId = tab.connectionId
    connections.setActiveContext(tab.database ?? null, tab.schema ?? null)
  }

  watch(activeTabId, (id) => applyContext(tabs.value.find((t) => t.id === id)), { flush: 'sync' })

  function addTab(tab: WorkspaceTab) {
    if (tabs.value.some((t) => t.id === tab.id)) {
      activeTabId.value = tab.id
      return
    }
    const record: WorkspaceTab = { ...tab, isDirty: tab.isDirty ?? false }
    if (record.type === 'table_data' && !record.pagination) record.pagination = { page: 1, pageSize: DEFAULT_PAGE_SIZE }
    tabs.value.push(record)
    activeTabId.value = record.id
  }

  function activateTab(id: string) {
    activeTabId.value = id
    applyContext(tabs.value.find((t) => t.id === id))
  }

  function closeTab(id: string) {
    const tab = tabs.value.find((t) => t.id === id)
    if (!tab) return
    if (tab.isDirty && !window.confirm(`You have unsaved changes in "${tab.title}". Are you sure you want to close it?`)) return
    tabs.value = tabs.value.filter((t) => t.id !== id)
    if (activeTabId.value === id) activeTabId.value = tabs.value.length ? tabs.value[tabs.value.length - 1].id : null
  }

  function reorderTabs(draggedId: string, targetId: string) {
    const from = tabs.value.findIndex((t) => t.id === draggedId)
    const to = tabs.value.findIndex((t) => t.id === targetId)
    if (from < 0 || to < 0 || from === to) return
    const next = [...tabs.value]
    const [moved] = next.splice(from, 1)
    next.splice(to, 0, moved)
    tabs.value = next
  }

  function toggleTabGroupCollapse(connectionId: string) {
    const next = new Set(collapsedTabGroups.value)
    if (next.has(connectionId)) next.delete(connectionId)
    else next.add(connectionId)
    collapsedTabGroups.value = next
  }

  // The given context, else the connections store's active one, else none.
  function context(database?: string | null, schema?: string | null) {
    const connections = useConnectionsStore()
    return {
      database: database ?? connections.activeDatabase ?? undefined,
      schema: schema ?? connections.activeSchema ?? undefined,
    }
  }

  function openQueryTab() {
    const active = activeTab.value
    const connections = useConnectionsStore()
    let id = randomTabId()
    while (tabs.value.some((t) => t.id === id)) id = randomTabId()
    const count = tabs.value.filter((t) => t.type === 'sql_query').length
    addTab({
      id,
      title: `Query ${count + 1}`,
      type: 'sql_query',
      connectionId: active?.connectionId || connections.activeConnectionId || '',
      database: active?.database,
      schema: active?.schema,
      content: '',
      isDirty: false,
    })
  }

  function createTable(connectionId: string, database?: string | null, schema?: string | null) {
    const ctx = context(database, schema)
    addTab({
      id: newTabId(`create-table-${connectionId}`),
      title: 'New Table',
      type: 'table_structure',
      connectionId,
      ...ctx,
      metadata: { catalog: ctx.database, schema: ctx.schema },
      isDirty: false,
    })
  }

  function createScript(connectionId: string, database?: string | null, schema?: string | null) {
    addTab({
      id: newTabId(`query-${connectionId}`),
      title: 'New Script',
      type: 'sql_query',
      connectionId,
      ...context(database, schema),
      content: '',
      isDirty: false,
    })
  }

  function openTable(connectionId: string, tableName: string, catalog?: string | null, schema?: string | null, pagination?: TabPagination) {
    addTab({
      id: tableTabId(connectionId, catalog, schema, tableName),
      title: tableName,
      type: 'table_data',
      connectionId,
      database: catalog ?? undefined,
      schema: schema ?? undefined,
      metadata: { tableName, catalog: catalog ?? undefined, schema: schema ?? undefined },
      pagination,
      isDirty: false,
    })
  }

  function openTableList(connectionId: string, label: string, catalog?: string | null, schema?: string | null) {
    addTab({
      id: tableListTabId(connectionId, catalog, schema),
      title: `List: ${label}`,
      type: 'table_list',
      connectionId,
      database: catalog ?? undefined,
      schema: schema ?? undefined,
      metadata: { catalog: catalog ?? undefined, schema: schema ?? undefined },
      isDirty: false,
    })
  }

  function editTable(connectionId: string, tableName: string, database?: string | null, schema?: string | null) {
    addTab({
      id: `edit-table-${connectionId}-${tableName}`,
      title: `Edit: ${tableName}`,
      type: 'table_structure',
      connectionId,
      database: database ?? undefined,
      schema: schema ?? undefined,
      metadata: { tableName, catalog: database ?? undefined, schema: schema ?? undefined },
      isDirty: false,
    })
  }

  function openScriptList(connectionId: string) {
    addTab({ id: `scripts-${connectionId}`, title: 'Scripts', type: 'script_list', connectionId, isDirty: false })
  }

  function editRoutine(connectionId: string, name: string, routineType: string, database?: string | null, schema?: string | null) {
    addTab({
      id: `routine-${connectionId}-${name}`,
      title: name,
      type: 'routine_editor',
      connectionId,
      database: database ?? undefined,
      schema: schema ?? undefined,
      metadata: { name, routineType, catalog: database ?? undefined, schema: schema ?? undefined },
      isDirty: false,
    })
  }

  function openRoutineList(connectionId: string, database?: string | null, schema?: string | null) {
    addTab({
      id: `routines-${connectionId}-${database ?? ''}-${schema ?? ''}`,
      title: 'Procedures & Functions',
      type: 'routine_list',
      connectionId,
      database: database ?? undefined,
      schema: schema ?? undefined,
      metadata: { catalog: database ?? undefined, schema: schema ?? undefined },
      isDirty: false,
    })
  }

  function editView(connectionId: string, name: string, database?: string | null, schema?: string | null) {
    addTab({
      id: `view-${connectionId}-${name}`,
      title: `View: ${name}`,
      type: 'view_editor',
      connectionId,
      database: database ?? undefined,
      schema: schema ?? undefined,
      metadata: { name, catalog: database ?? undefined, schema: schema ?? undefined },
      isDirty: false,
    })
  }

  function openAiSqlEditor(connectionId: string, database?: string | null, schema?: string | null) {
    addTab({
      id: newTabId(`ai-sql-${connectionId}`),
      title: 'AI SQL Editor',
      type: 'ai_sql',
      connectionId,
      ...context(database, schema),
      content: '',
      isDirty: false,
    })
  }

  function openAiRoutineEditor(connectionId: string, database?: string | null, schema?: string | null) {
    addTab({
      id: newTabId(`ai-routine-${connectionId}`),
      title: 'AI Routine Editor',
      type: 'ai_routine_editor',
      connectionId,
      ...context(database, schema),
      content: '',
      isDirty: false,
    })
  }

  function toggleAiPrompt(id: string) {
    const tab = tabs.value.find((t) => t.id === id)
    if (tab) tab.aiPromptOpen = !tab.aiPromptOpen
  }

  function openReconnectModal(tab: WorkspaceTab) {
    tabToReconnect.value = tab
    showReconnectModal.value = true
  }

  function closeReconnectModal() {
    showReconnectModal.value = false
    tabToReconnect.value = null
  }

  // Gives the tab of the attach dialog the chosen connection; a table tab
  // then runs its query, which connects first when needed.
  async function attachConnection(connectionId: string) {
    const target = tabToReconnect.value
    closeReconnectModal()
    if (!target) return
    const tab = tabs.value.find((t) => t.id === target.id)
    if (!tab) return
    tab.connectionId = connectionId
    tab.isDetached = false
    if (tab.type === 'table_data') await runTabQuery(tab.id)
  }

  function detachTabsOf(connectionId: string) {
    for (const tab of tabs.value) if (tab.connectionId === connectionId) tab.isDetached = true
  }

  return {
    tabs,
    activeTabId,
    activeTab,
    collapsedTabGroups,
    showReconnectModal,
    tabToReconnect,
    addTab,
    activateTab,
    closeTab,
    reorderTabs,
    toggleTabGroupCollapse,
    openQueryTab,
    createTable,
    createScript,
    openTable,
    openTableList,
    editTable,
    openScriptList,
    editRoutine,
    openRoutineList,
    editView,
    openAiSqlEditor,
    openAiRoutineEditor,
    toggleAiPrompt,
    openReconnectModal,
    closeReconnectModal,
    attachConnection,
    detachTabsOf,
  }
})
