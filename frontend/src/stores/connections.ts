// Saved and open connections of this window. The connection dialog and the
// status bar build on it.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { invoke } from '../bridge'
import { useUiStore } from './ui'

export type DbType = 'mySQL' | 'postgreSQL' | 'sqlServer' | 'sqlite' | 'oracle' | 'mongoDB'

export interface ConnectionConfig {
  id: string
  name: string
  dbType: DbType
  host: string
  port: number
  user: string
  password: string | null
  database: string | null
  sslMode: string | null
  serverVersion: string | null
  group: string | null
  environment: string | null
}

export const useConnectionsStore = defineStore('connections', () => {
  const connections = ref<ConnectionConfig[]>([])
  const connectedIds = ref<Set<string>>(new Set())
  const showConnectionModal = ref(false)
  const connectionModalType = ref<DbType | null>(null)

  async function loadConnections() {
    try {
      connections.value = await invoke<ConnectionConfig[]>('get_connections')
    } catch (e) {
      // Nothing is shown to the user; the list stays as it was.
      console.error('Failed to load connections:', e)
    }
  }

  async function connect(config: ConnectionConfig) {
    try {
      await invoke('connect', { config })
      connectedIds.value = new Set([...connectedIds.value, config.id])
    } catch (e) {
      console.error('Failed to connect:', e)
      useUiStore().showToast(String(e), 'error')
    }
  }

  async function disconnect(id: string) {
    try {
      await invoke('disconnect', { id })
    } catch (e) {
      console.error('Failed to disconnect:', e)
      return
    }
    const next = new Set(connectedIds.value)
    next.delete(id)
    connectedIds.value = next
  }

  function openNewConnectionModal(type: DbType | null = null) {
    connectionModalType.value = type
    showConnectionModal.value = true
  }

  return {
    connections,
    connectedIds,
    showConnectionModal,
    connectionModalType,
    loadConnections,
    connect,
    disconnect,
    openNewConnectionModal,
  }
})
