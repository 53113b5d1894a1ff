// The logic every table list shares: its rows, filter, selection, context
// menu and the actions on one table or on the selection.
import { computed, nextTick, onMounted, ref, type Ref } from 'vue'
import { invoke } from '../../bridge'
import { useConnectionsStore } from '../../stores/connections'
import { useQueryStore, type TemplateKind } from '../../stores/query'
import { tableTabId, useTabsStore } from '../../stores/tabs'
import { useUiStore } from '../../stores/ui'
import { bulkTableAction, listTableAction, type TableAction } from './tableActions'
import { focusOpenExportWindow } from '../exportWindow'
import { formatValue } from './formatValue'
import { menuPoint } from '../menu/placeMenu'

export type TableRow = Record<string, unknown>

interface ListResult {
  loading?: boolean
  error?: string | null
  results?: { columns: string[]; rows: TableRow[] }[]
}

export function useTableList(tabId: Ref<string>) {
  const tabs = useTabsStore()
  const connections = useConnectionsStore()
  const query = useQueryStore()
  const ui = useUiStore()

  const tab = computed(() => tabs.tabs.find((t) => t.id === tabId.value))
  const connection = computed(() => connections.connections.find((c) => c.id === tab.value?.connectionId))
  const connectionId = computed(() => tab.value?.connectionId ?? '')
  const connectionName = computed(() => connection.value?.name ?? 'No Connection')
  const dbType = computed(() => connection.value?.dbType)
  const metadata = computed(() => (tab.value?.metadata ?? {}) as { catalog?: string | null; schema?: string | null })
  const catalog = computed(() => metadata.value.catalog ?? undefined)
  const schema = computed(() => metadata.value.schema ?? undefined)

  const result = computed(() => query.queryResults.get(tabId.value) as ListResult | undefined)
  const displayRows = computed<TableRow[]>(() => result.value?.results?.[0]?.rows ?? [])
  const displayColumns = computed<string[]>(() => result.value?.results?.[0]?.columns ?? [])

  const searchQuery = ref('')
  const filteredRows = computed(() => {
    const needle = searchQuery.value.toLowerCase()
    if (!needle) return displayRows.value
    return displayRows.value.filter((r) => String(r.Name ?? '').toLowerCase().includes(needle))
  })

  const selectedRows = ref<TableRow[]>([])
  const hasSelection = computed(() => selectedRows.value.length > 0)
  const isSingleSelection = computed(() => selectedRows.value.length === 1)

  const menuVisible = ref(false)
  const menuPos = ref({ x: 0, y: 0 })
  const contextRow = ref<TableRow | null>(null)

  const nameOf = (row: TableRow) => String(row.Name ?? '')
  // SQL Server lists every schema of the database in one list: each row acts
  // in its own schema, whatever schema the tab was opened for.
  const schemaOf = (row: TableRow): string | undefined =>
    dbType.value === 'sqlServer' && row.Schema ? String(row.Schema) : schema.value
  const rowKey = (row: TableRow) => `${nameOf(row)}\u0000${schemaOf(row) ?? ''}`
  const qualified = (row: TableRow) => query.getQualifiedName(connectionId.value, nameOf(row), catalog.value, schemaOf(row))

  function selectRow(row: TableRow, event: MouseEvent) {
    if (event.ctrlKey || event.metaKey) {
      const i = selectedRows.value.indexOf(row)
      selectedRows.value = i >= 0 ? selectedRows.value.filter((r) => r !== row) : [...selectedRows.value, row]
    } else {
      selectedRows.value = [row]
    }
  }

  async function reload() {
    selectedRows.value = []
    await query.loadTableList(tabId.value)
  }

  // After an operation the rows are new objects: the selection follows the
  // tables that are still there, by name.
  async function reloadKeepingSelection() {
    const keys = selectedRows.value.map(rowKey)
    await query.loadTableList(tabId.value)
    const byKey = new Map(displayRows.value.map((r) => [rowKey(r), r]))
    selectedRows.value = keys.map((k) => byKey.get(k)).filter((r): r is TableRow => r !== undefined)
  }

  function openData(row: TableRow, pagination?: { page: number; pageSize: number }) {
    const id = connectionId.value
    if (!row.Name || !id) return null
    tabs.openTable(id, nameOf(row), catalog.value, schemaOf(row), pagination)
    return tableTabId(id, catalog.value, schemaOf(row), nameOf(row))
  }

  const handleRowDoubleClick = (row: TableRow) => void openData(row)
  const handleCreateTable = () => tabs.createTable(connectionId.value, catalog.value, schema.value)

  function handleEditTable(row?: TableRow | null) {
    const target = row ?? selectedRows.value[0]
    if (!target?.Name) return
    tabs.editTable(connectionId.value, nameOf(target), catalog.value, schemaOf(target))
  }

  function closeMenu() {
    menuVisible.value = false
    contextRow.value = null
  }

  function showContextMenu(event: MouseEvent, row: TableRow) {
    event.preventDefault()
    contextRow.value = row
    if (!selectedRows.value.includes(row)) selectedRows.value = [row]
    menuPos.value = menuPoint(event)
    menuVisible.value = true
    window.addEventListener('click', closeMenu, { once: true })
  }

  // Runs an item of the context menu on its row; the menu closes after it.
  function onContextRow(action: (row: TableRow) => unknown) {
    const row = contextRow.value
    closeMenu()
    if (row) void action(row)
  }

  const handleViewFirstPage = () =>
    onContextRow((row) => {
      const id = openData(row, { page: 1, pageSize: 1000 })
      if (id) return query.goToFirstPage(id)
    })
  const handleViewLastPage = () =>
    onContextRow(async (row) => {
      const id = openData(row, { page: 1, pageSize: 1000 })
      if (!id) return
      await nextTick()
      await query.goToLastPage(id)
    })
  const handleViewStructure = () => onContextRow((row) => handleEditTable(row))

  const importArgs = (row: TableRow) => ({
    connectionId: connectionId.value,
    catalog: catalog.value ?? null,
    schema: schemaOf(row) ?? null,
    tableName: nameOf(row),
  })
  const exportArgs = (row: TableRow) => ({
    connectionId: connectionId.value,
    sourceType: 'table',
    sourceName: nameOf(row),
    catalog: catalog.value ?? null,
    schema: schemaOf(row) ?? null,
  })
  // The window commands are not awaited; a window already open says nothing.
  const openWindow = (cmd: string, args: Record<string, unknown>) => void invoke(cmd, args).catch(() => {})

  const handleImportContext = () => onContextRow((row) => openWindow('open_import', importArgs(row)))
  // The one export window, when open, is focused instead.
  const openExport = async (cmd: string, args: Record<string, unknown>) => {
    if (!(await focusOpenExportWindow())) openWindow(cmd, args)
  }
  const handleExportContext = () => onContextRow((row) => openExport('open_export', exportArgs(row)))
  const handleGenerateQuery = (kind: TemplateKind) =>
    onContextRow((row) => query.generateTableQuery(connectionId.value, nameOf(row), kind, catalog.value, schemaOf(row)))

  function singleAction(action: TableAction) {
    const row = contextRow.value
    closeMenu()
    if (!row) return
    const plan = listTableAction(action, nameOf(row))
    const id = connectionId.value
    ui.showConfirm(plan.title, plan.message, plan.type, async () => {
      try {
        await query.executeRawQuery(id, plan.statement(qualified(row)), plan.success)
      } catch {
        return // the query store has shown the error
      }
      await connections.refreshObjects(id)
      await reloadKeepingSelection()
    })
  }
  const handleEmptyTable = () => singleAction('empty')
  const handleTruncateTable = () => singleAction('truncate')
  const handleDropTable = () => singleAction('drop')

  function handleImportSelected() {
    if (isSingleSelection.value) openWindow('open_import', importArgs(selectedRows.value[0]))
  }

  function handleExportSelected() {
    const rows = selectedRows.value
    if (rows.length === 1) void openExport('open_export', exportArgs(rows[0]))
    else if (rows.length > 1) {
      // One schema for the whole export: the rows' own when they share one.
      const schemas = [...new Set(rows.map(schemaOf))]
      void openExport('open_export_multi', {
        connectionId: connectionId.value,
        sourceTables: rows.map(nameOf),
        catalog: catalog.value ?? null,
        schema: (schemas.length === 1 ? schemas[0] : schema.value) ?? null,
      })
    }
  }

  function bulkAction(action: TableAction) {
    const rows = [...selectedRows.value]
    if (rows.length === 0) return
    const plan = bulkTableAction(action, rows.map(nameOf))
    const id = connectionId.value
    ui.showConfirm(plan.title, plan.message, plan.type, async () => {
      for (const row of rows) {
        try {
          await query.executeRawQuery(id, plan.statement(qualified(row)))
        } catch {
          return // stops at the first failure; its toast is shown
        }
      }
      ui.showToast(plan.success, 'success')
      await connections.refreshObjects(id)
      await reloadKeepingSelection()
    })
  }
  const handleEmptySelected = () => bulkAction('empty')
  const handleTruncateSelected = () => bulkAction('truncate')
  const handleDropSelected = () => bulkAction('drop')

  onMounted(() => void reload())

  return {
    result,
    displayRows,
    displayColumns,
    searchQuery,
    filteredRows,
    selectedRows,
    hasSelection,
    isSingleSelection,
    menuVisible,
    menuPos,
    contextRow,
    tab,
    connectionName,
    dbType,
    catalog,
    schema,
    formatValue,
    selectRow,
    handleRowDoubleClick,
    handleCreateTable,
    handleEditTable,
    showContextMenu,
    closeMenu,
    handleViewFirstPage,
    handleViewLastPage,
    handleViewStructure,
    handleEmptyTable,
    handleTruncateTable,
    handleDropTable,
    handleImportContext,
    handleExportContext,
    handleGenerateQuery,
    handleImportSelected,
    handleExportSelected,
    handleEmptySelected,
    handleTruncateSelected,
    handleDropSelected,
    reload,
  }
}

export type TableListState = ReturnType<typeof useTableList>
