// The session and snapshot switches (local storage), the AI mode, the mirror
// of the history retention settings, and in the main window the saved tabs:
// written two seconds after the last change, reopened at start.
import { defineStore } from 'pinia'
import { ref, watch } from 'vue'
import { currentWindowLabel, invoke } from '../bridge'
import type { AppSettings, SessionState, SnapshotInfo, SnapshotSummary, TabState } from '../types/records'
import { useConnectionsStore } from './connections'
import { DEFAULT_PAGE_SIZE, runTabQuery, useTabsStore, type TabMetadata, type WorkspaceTab } from './tabs'
import { useUiStore } from './ui'

export const SESSION_SAVE_DELAY_MS = 2000
export const SAVED_TAB_TYPES = ['sql_query', 'ai_sql', 'routine_editor', 'view_editor', 'table_data']

const SWITCH_KEYS = [
  'enableSessionRestore',
  'enableSnapshots',
  'enableSnapshotLimitCount',
  'snapshotRetentionLimit',
  'enableSnapshotLimitDays',
  'snapshotRetentionDays',
] as const

const HISTORY_DEFAULTS = {
  enableHistoryRetentionTotal: true,
  historyMaxTotal: 1000,
  enableHistoryRetentionPerConnection: false,
  historyMaxPerConnection: 100,
  enableHistoryRetentionLifetime: false,
  historyMaxLifetimeDays: 30,
  historyMaxLifetimeHours: 0,
  historyMaxLifetimeMinutes: 0,
}
type HistoryKey = keyof typeof HISTORY_DEFAULTS

export const RETENTION_WRITE_DELAY_MS = 500

// The bounds of the number fields of the settings window.
export const NUMBER_BOUNDS: Record<string, [number, number]> = {
  snapshotRetentionLimit: [5, 100],
  snapshotRetentionDays: [1, 365],
  historyMaxTotal: [10, Number.MAX_SAFE_INTEGER],
  historyMaxPerConnection: [1, Number.MAX_SAFE_INTEGER],
  historyMaxLifetimeDays: [0, 36500],
  historyMaxLifetimeHours: [0, 23],
  historyMaxLifetimeMinutes: [0, 59],
}

// A typed value as a whole number within the field's bounds; null when it is
// no number at all (a cleared field), which is then not written.
export function clampRetention(key: string, value: unknown): number | null {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  if (!Number.isFinite(n)) return null
  const [min, max] = NUMBER_BOUNDS[key] ?? [0, Number.MAX_SAFE_INTEGER]
  return Math.min(max, Math.max(min, Math.trunc(n)))
}

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key)
  } catch {
    return null
  }
}

// The whole number in base 10 at the start of the text, else absent.
function leadingInteger(text: string): number | null {
  const match = /^\s*[+-]?\d+/.exec(text)
  return match ? parseInt(match[0], 10) : null
}

// A tab as the session file keeps it. Its database and schema travel in
// `metadata`, so that a restored tab works where it worked before.
export function toTabState(tab: WorkspaceTab): TabState {
  const state: TabState = { id: tab.id, title: tab.title, tabType: tab.type, connectionId: tab.connectionId }
  if (tab.content !== undefined) state.content = tab.content
  if (tab.filePath !== undefined) state.filePath = tab.filePath
  let metadata: TabMetadata | undefined = tab.metadata ? { ...tab.metadata } : undefined
  if (tab.database || tab.schema) {
    metadata = { ...(metadata ?? {}) }
    if (tab.database) metadata.database = tab.database
    if (tab.schema) metadata.schema = tab.schema
  }
  if (metadata !== undefined) state.metadata = metadata
  return state
}

export function fromTabState(state: TabState, savedConnectionIds: Set<string>): WorkspaceTab {
  const metadata = state.metadata && typeof state.metadata === 'object' ? (state.metadata as TabMetadata) : undefined
  const database = (metadata?.database ?? metadata?.catalog) || undefined
  const schema = metadata?.schema || undefined
  const tab: WorkspaceTab = {
    id: state.id,
    title: state.title,
    type: state.tabType,
    connectionId: state.connectionId,
    isDirty: false,
    isDetached: !savedConnectionIds.has(state.connectionId),
  }
  if (state.content != null) tab.content = state.content
  if (state.filePath != null) tab.filePath = state.filePath
  if (metadata) tab.metadata = metadata
  if (database) tab.database = String(database)
  if (schema) tab.schema = String(schema)
  if (tab.type === 'table_data') tab.pagination = { page: 1, pageSize: DEFAULT_PAGE_SIZE }
  return tab
}

export const useSessionStore = defineStore('session', () => {
  const enableSessionRestore = ref(true)
  const enableSnapshots = ref(false)
  const enableSnapshotLimitCount = ref(true)
  const snapshotRetentionLimit = ref<number | null>(20)
  const enableSnapshotLimitDays = ref(false)
  const snapshotRetentionDays = ref<number | null>(7)
  const aiMode = ref('integrated')

  const enableHistoryRetentionTotal = ref(HISTORY_DEFAULTS.enableHistoryRetentionTotal)
  const historyMaxTotal = ref(HISTORY_DEFAULTS.historyMaxTotal)
  const enableHistoryRetentionPerConnection = ref(HISTORY_DEFAULTS.enableHistoryRetentionPerConnection)
  const historyMaxPerConnection = ref(HISTORY_DEFAULTS.historyMaxPerConnection)
  const enableHistoryRetentionLifetime = ref(HISTORY_DEFAULTS.enableHistoryRetentionLifetime)
  const historyMaxLifetimeDays = ref(HISTORY_DEFAULTS.historyMaxLifetimeDays)
  const historyMaxLifetimeHours = ref(HISTORY_DEFAULTS.historyMaxLifetimeHours)
  const historyMaxLifetimeMinutes = ref(HISTORY_DEFAULTS.historyMaxLifetimeMinutes)
  const history = {
    enableHistoryRetentionTotal,
    historyMaxTotal,
    enableHistoryRetentionPerConnection,
    historyMaxPerConnection,
    enableHistoryRetentionLifetime,
    historyMaxLifetimeDays,
    historyMaxLifetimeHours,
    historyMaxLifetimeMinutes,
  }

  const switches = {
    enableSessionRestore,
    enableSnapshots,
    enableSnapshotLimitCount,
    snapshotRetentionLimit,
    enableSnapshotLimitDays,
    snapshotRetentionDays,
  }

  function loadSettings() {
    for (const key of SWITCH_KEYS) {
      const text = readStorage(key)
      if (text === null) continue
      const target = switches[key]
      if (typeof target.value === 'boolean') (target as { value: boolean }).value = text === 'true'
      else (target as { value: number | null }).value = leadingInteger(text)
    }
  }
  loadSettings()

  watch(Object.values(switches), () => {
    try {
      for (const key of SWITCH_KEYS) localStorage.setItem(key, String(switches[key].value ?? ''))
    } catch {
      /* storage may be off */
    }
  })

  // While fetchAppSettings fills the eight values the mirror must not write
  // them back.
  let applyingSettings = false

  async function fetchAppSettings() {
    try {
      const settings = await invoke<AppSettings | null>('get_app_settings')
      if (!settings) return
      if (settings.aiMode) aiMode.value = settings.aiMode
      applyingSettings = true
      for (const key of Object.keys(history) as HistoryKey[]) {
        const value = settings[key]
        ;(history[key] as { value: unknown }).value = value ?? HISTORY_DEFAULTS[key]
      }
    } catch (e) {
      console.error('Failed to fetch app settings:', e)
    } finally {
      applyingSettings = false
    }
  }

  // Typing "150" must not write 1 and then 15 (a run recorded in between
  // would trim the history to that size), so the mirror waits for a pause,
  // and writes only whole numbers within their bounds.
  let mirrorTimer: ReturnType<typeof setTimeout> | null = null
  async function writeRetention() {
    try {
      const settings = await invoke<AppSettings>('get_app_settings')
      const next = { ...settings } as unknown as Record<string, unknown>
      for (const key of Object.keys(history) as HistoryKey[]) {
        const value = history[key].value as unknown
        if (typeof value === 'boolean') next[key] = value
        else {
          const bounded = clampRetention(key, value)
          if (bounded !== null) next[key] = bounded
        }
      }
      await invoke('update_app_settings', { settings: next })
    } catch (e) {
      console.error('Failed to update app settings:', e)
      useUiStore().showToast(`Failed to save history settings: ${e}`, 'error')
    }
  }
  function flushRetention(): Promise<void> {
    if (mirrorTimer) clearTimeout(mirrorTimer)
    mirrorTimer = null
    return writeRetention()
  }

  watch(Object.values(history), () => {
    if (applyingSettings) return
    if (mirrorTimer) clearTimeout(mirrorTimer)
    mirrorTimer = setTimeout(() => {
      mirrorTimer = null
      void writeRetention()
    }, RETENTION_WRITE_DELAY_MS)
  }, { flush: 'sync' })

  async function saveSession() {
    const tabsStore = useTabsStore()
    const state: SessionState = {
      tabs: tabsStore.tabs.filter((t) => SAVED_TAB_TYPES.includes(t.type)).map(toTabState),
    }
    if (tabsStore.activeTabId !== null) state.activeTabId = tabsStore.activeTabId
    try {
      await invoke('save_session', { state })
    } catch (e) {
      console.error('Failed to save session:', e)
    }
  }

  let saveTimer: ReturnType<typeof setTimeout> | null = null
  function debouncedSaveSession() {
    if (saveTimer) clearTimeout(saveTimer)
    saveTimer = setTimeout(() => {
      saveTimer = null
      void saveSession()
    }, SESSION_SAVE_DELAY_MS)
  }

  // Only the main window keeps the session; any change of its tabs or of the
  // active tab restarts the timer.
  if (currentWindowLabel() === 'main') {
    const tabsStore = useTabsStore()
    watch(() => tabsStore.tabs, debouncedSaveSession, { deep: true })
    watch(() => tabsStore.activeTabId, debouncedSaveSession)
  }

  async function restoreSession() {
    if (!enableSessionRestore.value) return
    const tabsStore = useTabsStore()
    const connections = useConnectionsStore()
    let session: SessionState | null
    try {
      session = await invoke<SessionState | null>('load_session')
    } catch (e) {
      console.error('Failed to restore session:', e)
      return
    }
    if (!session || !session.tabs || session.tabs.length === 0) return
    const saved = new Set(connections.connections.map((c) => c.id))
    const restored = session.tabs.map((t) => fromTabState(t, saved))
    // Tabs the user opened while the session was loading stay, after the
    // restored ones, and keep the focus.
    const restoredIds = new Set(restored.map((t) => t.id))
    const openedMeanwhile = tabsStore.tabs.filter((t) => !restoredIds.has(t.id))
    const focused = openedMeanwhile.some((t) => t.id === tabsStore.activeTabId)
    tabsStore.tabs = [...restored, ...openedMeanwhile]
    if (!focused) {
      const active = restored.find((t) => t.id === session!.activeTabId)
      tabsStore.activeTabId = active ? active.id : restored[restored.length - 1].id
    }
    for (const tab of restored) {
      if (tab.type === 'table_data' && !tab.isDetached && connections.connectedIds.has(tab.connectionId)) void runTabQuery(tab.id)
    }
    const detached = restored.filter((t) => t.isDetached).length
    const ui = useUiStore()
    if (detached > 0) ui.showToast(`Restored session. ${detached} tabs are in detached mode.`, 'warning')
    else ui.showToast('Restored unsaved scripts from previous session.', 'info')
  }

  // The active tab's text, or that of the given tab (an editor that saved
  // snapshots itself, even when the user switched tabs during the save).
  async function saveSnapshot(tabId?: string) {
    if (!enableSnapshots.value) return
    const tabs = useTabsStore()
    const tab = tabId ? tabs.tabs.find((t) => t.id === tabId) : tabs.activeTab
    if (!tab || !tab.content) return
    try {
      await invoke('save_snapshot', {
        tabId: tab.id,
        connectionId: tab.connectionId,
        database: tab.database || null,
        schema: tab.schema || null,
        content: tab.content,
        limit: enableSnapshotLimitCount.value ? clampRetention('snapshotRetentionLimit', snapshotRetentionLimit.value) : null,
        limitDays: enableSnapshotLimitDays.value ? clampRetention('snapshotRetentionDays', snapshotRetentionDays.value) : null,
      })
      useUiStore().showToast('Snapshot saved', 'success')
    } catch (e) {
      console.error('Failed to save snapshot:', e)
    }
  }

  async function getSnapshots(tabId: string, connectionId?: string, database?: string | null, schema?: string | null) {
    if (!connectionId) {
      const tab = useTabsStore().tabs.find((t) => t.id === tabId)
      if (tab) {
        connectionId = tab.connectionId
        database = tab.database
        schema = tab.schema
      }
    }
    try {
      return await invoke<SnapshotInfo[]>('get_snapshots', {
        tabId,
        connectionId: connectionId || '',
        database: database || null,
        schema: schema || null,
      })
    } catch (e) {
      console.error('Failed to get snapshots:', e)
      return []
    }
  }

  async function getAllSnapshotsSummary() {
    try {
      return await invoke<SnapshotSummary[]>('get_all_snapshots_summary')
    } catch (e) {
      console.error('Failed to get all snapshots summary:', e)
      return []
    }
  }

  return {
    ...switches,
    aiMode,
    ...history,
    loadSettings,
    fetchAppSettings,
    flushRetention,
    saveSession,
    debouncedSaveSession,
    restoreSession,
    saveSnapshot,
    getSnapshots,
    getAllSnapshotsSummary,
  }
})
