// A modal dialog's hold on the keyboard: it takes focus when it opens (its
// first field, else what `initial` names, else its first button), Tab and
// Shift+Tab go round inside it, and focus goes back to what had it before
// when it closes. Of dialogs open one over another only the top one holds Tab.
import { nextTick, onScopeDispose, watch, type Ref } from 'vue'
import { tabbables } from './rovingFocus'

const openTraps: object[] = []
const FIELDS = 'input:not([type="hidden"]), select, textarea'

export function useFocusTrap(container: Ref<HTMLElement | null>, active: () => boolean, initial?: () => HTMLElement | null) {
  const trap = {}
  let opener: HTMLElement | null = null
  let holding = false

  function onKeydown(event: KeyboardEvent) {
    const root = container.value
    if (event.key !== 'Tab' || openTraps[openTraps.length - 1] !== trap || !root) return
    const items = tabbables(root)
    const at = items.findIndex((el) => el === document.activeElement)
    const last = items.length - 1
    let to: HTMLElement | null = null
    if (items.length === 0) to = root
    else if (at === -1) to = event.shiftKey ? items[last] : items[0]
    else if (event.shiftKey && at === 0) to = items[last]
    else if (!event.shiftKey && at === last) to = items[0]
    if (!to) return
    event.preventDefault()
    to.focus()
  }

  function firstFocus(root: HTMLElement): HTMLElement {
    const fields = tabbables(root).filter((el) => el.matches(FIELDS))
    return fields[0] ?? initial?.() ?? tabbables(root)[0] ?? root
  }

  async function hold() {
    if (holding) return
    holding = true
    const was = document.activeElement
    opener = was instanceof HTMLElement && was !== document.body ? was : null
    openTraps.push(trap)
    document.addEventListener('keydown', onKeydown, true)
    await nextTick()
    const root = container.value
    if (!holding || !root) return
    if (!root.hasAttribute('tabindex')) root.tabIndex = -1
    if (!root.contains(document.activeElement)) firstFocus(root).focus()
  }

  function release() {
    if (!holding) return
    holding = false
    openTraps.splice(openTraps.indexOf(trap), 1)
    document.removeEventListener('keydown', onKeydown, true)
    const target = opener
    opener = null
    const now = document.activeElement
    const inside = !!now && !!container.value?.contains(now)
    if (target?.isConnected && (inside || !now || now === document.body)) target.focus({ preventScroll: true })
  }

  watch(active, (on) => (on ? void hold() : release()), { immediate: true })
  onScopeDispose(release)
}
