// The grid's host in a real window: the tabs, query, connections and ui stores.
import { useConnectionsStore } from '../../stores/connections'
import { useQueryStore, type TemplateKind } from '../../stores/query'
import { setTabQueryRunner, useTabsStore } from '../../stores/tabs'
import { useUiStore } from '../../stores/ui'
import type { GridHost, GridResult, GridResultState, GridTab } from './gridHost'

export function makeStoreGridHost(): GridHost {
  const tabs = useTabsStore()
  const query = useQueryStore()
  const connections = useConnectionsStore()
  const ui = useUiStore()
  const findTab = (id: string) => tabs.tabs.find((t) => t.id === id)
  // The index of the shown set, so an edit goes to that set's table.
  const indexOf = (tabId: string, result: GridResult) => {
    const i = (query.queryResults.get(tabId)?.results ?? []).indexOf(result as never)
    return i >= 0 ? i : undefined
  }
  return {
    tab: (id) => findTab(id) as GridTab | undefined,
    isActiveTab: (id) => tabs.activeTabId === id,
    state: (id) => query.queryResults.get(id) as GridResultState | undefined,
    toggleDetail: (id) => {
      const tab = findTab(id)
      if (tab) tab.showDetail = !tab.showDetail
    },
    theme: () => ui.resolvedTheme,
    executeQueryInTab: (id, selection) => query.executeQueryInTab(id, selection),
    reloadTab: (id) => query.reloadTab(id),
    cancelQuery: (id) => query.cancelQuery(id),
    updateCellValue: (id, rowIndex, column, value, result) => query.updateCellValue(id, rowIndex, column, value, indexOf(id, result)),
    insertRow: (id, values, result) => query.insertRow(id, values, indexOf(id, result)),
    changePage: (id, page) => query.changePage(id, page),
    goToLastPage: (id) => query.goToLastPage(id),
    generateTableQuery: (connectionId, tableName, kind, catalog, schema) =>
      query.generateTableQuery(connectionId, tableName, kind as TemplateKind, catalog, schema),
    connection: (id) => connections.connections.find((c) => c.id === id),
    isConnected: (id) => connections.connectedIds.has(id),
    connect: async (id) => {
      await connections.connect(id)
    },
    openEditConnectionModal: (id) => {
      const config = connections.connections.find((c) => c.id === id)
      if (config) connections.openEditConnectionModal(config)
    },
    editTable: (tab) => {
      const name = tab.metadata?.tableName
      if (tab.connectionId && name) tabs.editTable(tab.connectionId, name, tab.database, tab.schema)
    },
    openAiSqlEditor: (connectionId, database, schema) => tabs.openAiSqlEditor(connectionId, database, schema),
    openReconnectModal: (tab) => {
      const real = findTab(tab.id)
      if (real) tabs.openReconnectModal(real)
    },
  }
}

// Called once the window's stores can be made: the grid's host, and the
// runner that table tabs use when they are attached or restored.
export function installStoreHosts(setHost: (make: () => GridHost) => void) {
  setHost(makeStoreGridHost)
  setTabQueryRunner((tabId: string) => useQueryStore().executeQueryInTab(tabId))
}
