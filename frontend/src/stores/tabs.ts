// The open tabs of the window, by the names the workspace uses: the query
// store and the editors read their tab here. The workspace completes it.
import { defineStore } from 'pinia'
import { ref } from 'vue'

export interface WorkspaceTab {
  id: string
  title: string
  type: string
  connectionId: string
  database?: string
  schema?: string
  content?: string
  filePath?: string
  metadata?: Record<string, unknown> & { tableName?: string; catalog?: string; schema?: string }
  pagination?: { page: number; pageSize: number; total?: number }
  isDirty: boolean
  isDetached?: boolean
  aiPromptOpen?: boolean
  showDetail?: boolean
}

export const useTabsStore = defineStore('tabs', () => {
  const tabs = ref<WorkspaceTab[]>([])
  const activeTabId = ref<string | null>(null)
  function addTab(tab: WorkspaceTab) {
    if (tabs.value.some((t) => t.id === tab.id)) {
      activeTabId.value = tab.id
      return
    }
    if (tab.type === 'table_data' && !tab.pagination) tab.pagination = { page: 1, pageSize: 1000 }
    tabs.value.push({ ...tab, isDirty: tab.isDirty ?? false })
    activeTabId.value = tab.id
  }
  function openReconnectModal(_tab: WorkspaceTab) {}
  function openAiSqlEditor(_c: string, _d?: string, _s?: string) {}
  return { tabs, activeTabId, addTab, openReconnectModal, openAiSqlEditor }
})
