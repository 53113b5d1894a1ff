// What browser tests reach in a page served by kavrin-headless: the stores,
// a context menu they can open with a right click, and the answers of the
// file dialogs. Loaded only when the test runner asks, never in the desktop
// app.
import { getActivePinia } from 'pinia'
import { createApp, defineAsyncComponent, h, reactive } from 'vue'
import ContextMenu, { type ContextMenuItem } from '../components/ContextMenu.vue'
import { useConnectionsStore } from '../stores/connections'
import { useSessionStore } from '../stores/session'
import { useTabsStore } from '../stores/tabs'
import { escapeHtml, useUiStore } from '../stores/ui'
import { invoke, parseJson, setBrowserDialog } from '../bridge'
import { mountGrid } from './gridHarness'
import { router } from '../router'

interface MenuProbe {
  x: number
  y: number
  show: boolean
  items: ContextMenuItem[]
  chosen: string[]
}

// After enableContextMenu(labels), a right click anywhere opens a menu with
// those items at the pointer, as the sidebar and the tabs do; a label
// starting with "-" is a disabled item. `chosen` records the actions run.
function enableContextMenu(labels: string[]): MenuProbe {
  const probe = reactive<MenuProbe>({ x: 0, y: 0, show: false, items: [], chosen: [] })
  probe.items = labels.map((label) => {
    const disabled = label.startsWith('-')
    const text = disabled ? label.slice(1) : label
    return { label: text, disabled, action: () => probe.chosen.push(text) }
  })
  const host = document.createElement('div')
  document.body.appendChild(host)
  createApp({
    render: () =>
      h(ContextMenu, { x: probe.x, y: probe.y, show: probe.show, items: probe.items, onClose: () => (probe.show = false) }),
  }).mount(host)
  document.addEventListener('contextmenu', (e) => {
    e.preventDefault()
    probe.x = e.clientX
    probe.y = e.clientY
    probe.show = true
  })
  return probe
}

// Shows one tab's view (e.g. a query tab) filling the page, on the app's own
// stores, for tests of a view before or apart from the workspace.
function mountTabView(view: 'query', tabId: string) {
  const host = document.createElement('div')
  host.style.cssText = 'position:fixed;inset:0;z-index:50;background:var(--bg-primary, #111)'
  document.body.appendChild(host)
  const component = defineAsyncComponent(() => import('../components/editor/QueryTabView.vue'))
  const app = createApp({ render: () => h(component, { tabId }) })
  const pinia = getActivePinia()
  if (pinia) app.use(pinia)
  app.mount(host)
  return view
}

async function stores() {
  const [{ useQueryStore }, { useTabsStore }, { useConnectionsStore }] = await Promise.all([
    import('../stores/query'),
    import('../stores/tabs'),
    import('../stores/connections'),
  ])
  return { query: useQueryStore(), tabs: useTabsStore(), connections: useConnectionsStore() }
}

// The texts of the window's code editors, in creation order; the last
// editor's text can be replaced as a user's edit would.
async function editorTexts(): Promise<string[]> {
  const { monaco } = await import('../components/editor/monaco')
  return monaco.editor.getEditors().map((e) => e.getValue())
}
async function setEditorText(text: string) {
  const { monaco } = await import('../components/editor/monaco')
  const editors = monaco.editor.getEditors()
  const editor = editors[editors.length - 1]
  const model = editor?.getModel()
  if (model) editor.executeEdits('test', [{ range: model.getFullModelRange(), text }])
}

async function lintMarkers() {
  const { monaco } = await import('../components/editor/monaco')
  return monaco.editor
    .getModelMarkers({ owner: 'sql-linter' })
    .map((m) => ({ message: m.message, startColumn: m.startColumn, endColumn: m.endColumn }))
}

declare global {
  interface Window {
    // The answers of the next file dialogs, in order (null = cancelled), and
    // the options each dialog was opened with.
    __kavrinDialogQueue?: unknown[]
    __kavrinDialogCalls?: { kind: 'open' | 'save'; options: unknown }[]
  }
}

// File dialogs answer from the queue; with nothing queued they answer as a
// cancelled dialog does.
function answerDialogsFromQueue() {
  setBrowserDialog(async (kind, options) => {
    ;(window.__kavrinDialogCalls ??= []).push({ kind, options })
    const queue = window.__kavrinDialogQueue
    if (queue && queue.length > 0) return queue.shift() as string | string[] | null
    return null
  })
}

export function installHarness() {
  answerDialogsFromQueue()
  ;(window as unknown as { __kavrinTest: unknown }).__kavrinTest = { ui: useUiStore(), connections: useConnectionsStore(), tabs: useTabsStore(), session: useSessionStore(), escapeHtml, enableContextMenu, mountGrid, invoke, parseJson, mountTabView, stores, editorTexts, setEditorText, lintMarkers, router }
}
