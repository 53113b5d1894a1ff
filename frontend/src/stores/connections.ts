// The window's record of the saved connections, of those it connected, of the
// active connection with its database and schema, and of each connection's
// last schema listing. The only caller of the connection commands.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { invoke } from '../bridge'
import type { ConnectionConfig, ConnectResult, DbObject, DbType } from '../types/records'
import { useTabsStore } from './tabs'
import { useUiStore } from './ui'

export type { ConnectionConfig, DbType } from '../types/records'

export const useConnectionsStore = defineStore('connections', () => {
  const connections = ref<ConnectionConfig[]>([])
  const activeConnectionId = ref<string | null>(null)
  const activeDatabase = ref<string | null>(null)
  const activeSchema = ref<string | null>(null)
  const connectedIds = ref<Set<string>>(new Set())
  const expandedConnectionIds = ref<Set<string>>(new Set())
  const connectionObjects = ref<Map<string, DbObject[]>>(new Map())
  // The failure of each connection's last listing, so the tree can show it
  // instead of waiting for ever; cleared by the next listing that arrives.
  const connectionObjectErrors = ref<Map<string, string>>(new Map())
  const showConnectionModal = ref(false)
  const connectionModalType = ref<DbType | null>(null)
  const editingConnection = ref<ConnectionConfig | null>(null)

  const activeConnection = computed(() => connections.value.find((c) => c.id === activeConnectionId.value))

  // Sets are replaced, never changed in place, so that watchers see each change.
  function withId(set: Set<string>, id: string) {
    return new Set([...set, id])
  }
  function withoutId(set: Set<string>, id: string) {
    const next = new Set(set)
    next.delete(id)
    return next
  }

  async function loadConnections() {
    try {
      connections.value = await invoke<ConnectionConfig[]>('get_connections')
    } catch (e) {
      console.error('Failed to load connections:', e)
    }
  }

  async function addConnection(config: ConnectionConfig) {
    try {
      await invoke('save_connection', { config })
    } catch (e) {
      console.error('Failed to save connection:', e)
      throw e
    }
    connections.value = [...connections.value, config]
  }

  async function updateConnection(config: ConnectionConfig) {
    try {
      await invoke('save_connection', { config })
    } catch (e) {
      console.error('Failed to update connection:', e)
      throw e
    }
    connections.value = connections.value.map((c) => (c.id === config.id ? config : c))
  }

  async function deleteConnection(id: string) {
    await disconnect(id)
    try {
      await invoke('delete_connection', { id })
    } catch (e) {
      console.error('Failed to delete connection:', e)
      return
    }
    connections.value = connections.value.filter((c) => c.id !== id)
    if (activeConnectionId.value === id) activeConnectionId.value = null
    useTabsStore().detachTabsOf(id)
    useUiStore().showToast('Connection deleted and tabs detached.', 'success')
  }

  async function connect(id: string) {
    const entry = connections.value.find((c) => c.id === id)
    if (!entry) return
    try {
      const answer = await invoke<ConnectResult>('connect', { config: entry })
      const version = answer?.serverVersion
      if (version && version !== entry.serverVersion) {
        entry.serverVersion = version
        await invoke('save_connection', { config: entry })
      }
    } catch (e) {
      console.error('Failed to connect:', e)
      throw e
    }
    connectedIds.value = withId(connectedIds.value, id)
    expandedConnectionIds.value = withId(expandedConnectionIds.value, id)
    const active = useTabsStore().activeTab
    if (!active || !active.connectionId || active.connectionId === id) activeConnectionId.value = id
    await refreshObjects(id)
  }

  async function disconnect(id: string) {
    try {
      await invoke('disconnect', { id })
    } catch (e) {
      console.error('Failed to disconnect:', e)
      return
    }
    connectedIds.value = withoutId(connectedIds.value, id)
    expandedConnectionIds.value = withoutId(expandedConnectionIds.value, id)
    if (activeConnectionId.value === id) activeConnectionId.value = null
  }

  async function refreshObjects(id: string) {
    try {
      const objects = await invoke<DbObject[]>('get_objects', { id })
      console.log('[refreshObjects] Objects:', objects)
      const next = new Map(connectionObjects.value)
      next.set(id, objects)
      connectionObjects.value = next
      if (connectionObjectErrors.value.has(id)) {
        const errors = new Map(connectionObjectErrors.value)
        errors.delete(id)
        connectionObjectErrors.value = errors
      }
    } catch (e) {
      console.error('Failed to get objects:', e)
      connectionObjectErrors.value = new Map(connectionObjectErrors.value).set(id, e instanceof Error ? e.message : String(e))
    }
  }

  function setActiveContext(database: string | null, schema: string | null) {
    activeDatabase.value = database
    activeSchema.value = schema
  }

  function openNewConnectionModal(type: DbType | null = null) {
    editingConnection.value = null
    connectionModalType.value = type
    showConnectionModal.value = true
  }

  function openEditConnectionModal(config: ConnectionConfig) {
    editingConnection.value = { ...config }
    connectionModalType.value = config.dbType
    showConnectionModal.value = true
  }

  return {
    connections,
    activeConnectionId,
    activeDatabase,
    activeSchema,
    activeConnection,
    connectedIds,
    expandedConnectionIds,
    connectionObjects,
    connectionObjectErrors,
    showConnectionModal,
    connectionModalType,
    editingConnection,
    loadConnections,
    addConnection,
    updateConnection,
    deleteConnection,
    connect,
    disconnect,
    refreshObjects,
    setActiveContext,
    openNewConnectionModal,
    openEditConnectionModal,
  }
})
