// The window's one document formatter for SQL: it formats by the dialect of
// the active tab's connection.
import { formatSql } from '../../sql/formatter'
import { useConnectionsStore } from '../../stores/connections'
import { useTabsStore } from '../../stores/tabs'
import { monaco } from './monaco'

let registered = false

export function ensureSqlFormatter() {
  if (registered) return
  registered = true
  monaco.languages.registerDocumentFormattingEditProvider('sql', {
    provideDocumentFormattingEdits(model) {
      try {
        const tabs = useTabsStore()
        const tab = tabs.tabs.find((t) => t.id === tabs.activeTabId)
        if (!tab) return []
        const connection = useConnectionsStore().connections.find((c) => c.id === tab.connectionId)
        const text = model.getValue()
        return [{ range: model.getFullModelRange(), text: formatSql(text, connection?.dbType ?? 'postgreSQL') }]
      } catch (e) {
        console.error('Failed to format document in global formatting provider:', e)
        return []
      }
    },
  })
}
