// Which component shows a tab of each type. Every view gets the prop `tabId`
// and looks its tab up in the tabs store.
import { defineAsyncComponent, type Component } from 'vue'

// The two panes of an SQL tab ("sql_query" and "query"): the editor above,
// the result pane below. The result pane also serves the generic view.
export const sqlEditorView: Component = defineAsyncComponent(() => import('../editor/SqlTabEditor.vue'))
export const resultPaneView: Component = defineAsyncComponent(() => import('../results/ResultPane.vue'))

export const tabViews: Record<string, Component> = {
  table_list: defineAsyncComponent(() => import('../tablelist/TableList.vue')),
  table_data: defineAsyncComponent(() => import('../grid/TableView.vue')),
  table_structure: defineAsyncComponent(() => import('../designer/TableEditor.vue')),
  script_list: defineAsyncComponent(() => import('../objects/ScriptList.vue')),
  routine_editor: defineAsyncComponent(() => import('../objects/RoutineEditor.vue')),
  routine_list: defineAsyncComponent(() => import('../objects/RoutineList.vue')),
  view_editor: defineAsyncComponent(() => import('../objects/ViewEditor.vue')),
  ai_sql: defineAsyncComponent(() => import('../ai/AiSqlEditor.vue')),
  ai_routine_editor: defineAsyncComponent(() => import('../ai/AiRoutineEditor.vue')),
}

export const SQL_TAB_TYPES = ['sql_query', 'query']
