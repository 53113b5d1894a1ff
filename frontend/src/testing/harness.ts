// What browser tests reach in a page served by kavrin-headless: the ui store
// and a context menu they can open with a right click. Loaded only in a
// plain browser, never in the desktop app.
import { createApp, h, reactive } from 'vue'
import ContextMenu, { type ContextMenuItem } from '../components/ContextMenu.vue'
import { escapeHtml, useUiStore } from '../stores/ui'
import { mountGrid } from './gridHarness'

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

export function installHarness() {
  ;(window as unknown as { __kavrinTest: unknown }).__kavrinTest = { ui: useUiStore(), escapeHtml, enableContextMenu, mountGrid }
}
