// The texts and statements of the destructive table actions of the table
// lists and the object tree. Confirm messages are markup: every name is
// escaped before it goes in.
import { escapeHtml } from '../../stores/ui'

export type TableAction = 'empty' | 'truncate' | 'drop'

export interface ActionPlan {
  title: string
  message: string
  type: 'warning' | 'danger'
  // The statement for one table's qualified name.
  statement: (qualified: string) => string
  success: string
}

const STATEMENTS: Record<TableAction, (q: string) => string> = {
  empty: (q) => `DELETE FROM ${q}`,
  truncate: (q) => `TRUNCATE TABLE ${q}`,
  drop: (q) => `DROP TABLE ${q}`,
}

const confirmName = (text: string) => `<strong class="confirm-name">${text}</strong>`

// One table from a table list's context menu.
export function listTableAction(action: TableAction, name: string): ActionPlan {
  const safe = escapeHtml(name)
  const statement = STATEMENTS[action]
  switch (action) {
    case 'empty':
      return {
        title: 'Empty Table',
        message: `Are you sure you want to EMPTY table "${safe}"? This will delete ALL rows.`,
        type: 'warning',
        statement,
        success: `Table "${name}" emptied.`,
      }
    case 'truncate':
      return {
        title: 'Truncate Table',
        message: `Are you sure you want to TRUNCATE table "${safe}"?`,
        type: 'warning',
        statement,
        success: `Table "${name}" truncated.`,
      }
    case 'drop':
      return {
        title: 'Drop Table',
        message: `Are you sure you want to DROP table ${confirmName(safe)}? THIS CANNOT BE UNDONE.`,
        type: 'danger',
        statement,
        success: `Table "${name}" dropped.`,
      }
  }
}

// One table from the object tree's menu.
export function treeTableAction(action: TableAction, name: string): ActionPlan {
  const safe = escapeHtml(name)
  const statement = STATEMENTS[action]
  switch (action) {
    case 'empty':
      return {
        title: 'Empty Table',
        message: `Are you sure you want to EMPTY table "${safe}"? This will delete ALL rows.`,
        type: 'warning',
        statement,
        success: `Table "${name}" emptied successfully.`,
      }
    case 'truncate':
      return {
        title: 'Truncate Table',
        message: `Are you sure you want to TRUNCATE table "${safe}"? This operation is faster than Empty but might behave differently depending on the database.`,
        type: 'warning',
        statement,
        success: `Table "${name}" truncated successfully.`,
      }
    case 'drop':
      return {
        title: 'Drop Table',
        message: `Are you sure you want to DROP table "${safe}"? THIS CANNOT BE UNDONE AND WILL REMOVE THE TABLE STRUCTURE.`,
        type: 'danger',
        statement,
        success: `Table "${name}" dropped successfully.`,
      }
  }
}

// The selected tables of a table list, in selection order.
export function bulkTableAction(action: TableAction, names: readonly string[]): ActionPlan {
  const n = names.length
  const statement = STATEMENTS[action]
  let label: string
  if (action === 'drop') {
    label =
      n === 1
        ? confirmName(escapeHtml(names[0]))
        : `${confirmName(`${n} tables`)}<br><span class="confirm-name-list">${names.map(escapeHtml).join(', ')}</span>`
  } else {
    label = n === 1 ? `"${escapeHtml(names[0])}"` : `${n} tables`
  }
  switch (action) {
    case 'empty':
      return { title: 'Empty Tables', message: `Delete ALL rows from ${label}?`, type: 'warning', statement, success: `${n} table(s) emptied.` }
    case 'truncate':
      return { title: 'Truncate Tables', message: `Truncate ${label}?`, type: 'warning', statement, success: `${n} table(s) truncated.` }
    case 'drop':
      return { title: 'Drop Tables', message: `Drop ${label}? THIS CANNOT BE UNDONE.`, type: 'danger', statement, success: `${n} table(s) dropped.` }
  }
}
