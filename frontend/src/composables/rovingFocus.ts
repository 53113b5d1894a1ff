// One tab stop for a composite widget (the connection list, an object tree,
// the tab strip): Tab enters it at one item, the arrow keys move among its
// items, Tab leaves it.
import { computed, ref } from 'vue'

// The item that takes Tab: the one the user last focused while it is still
// shown, else the preferred one (the active connection, ...), else the first.
export function useRovingTabStop(keys: () => readonly string[], preferred: () => string | null = () => null) {
  const current = ref<string | null>(null)
  const tabStop = computed(() => {
    const shown = keys()
    if (current.value !== null && shown.includes(current.value)) return current.value
    const p = preferred()
    if (p !== null && shown.includes(p)) return p
    return shown[0] ?? null
  })
  return {
    current,
    tabStop,
    tabindexOf: (key: string) => (tabStop.value === key ? 0 : -1),
  }
}

export type StepAxis = 'vertical' | 'horizontal'

// Where an arrow key, Home or End moves from item `index` of `count`; null
// for any other key. Lists and trees stop at their ends; menus and tab strips
// go round (`wrap`).
export function stepIndex(key: string, index: number, count: number, axis: StepAxis, wrap: boolean): number | null {
  if (count === 0) return null
  const [back, forward] = axis === 'vertical' ? ['ArrowUp', 'ArrowDown'] : ['ArrowLeft', 'ArrowRight']
  if (key === 'Home') return 0
  if (key === 'End') return count - 1
  if (key !== back && key !== forward) return null
  if (index < 0) return key === forward ? 0 : count - 1
  const next = index + (key === forward ? 1 : -1)
  if (wrap) return (next + count) % count
  return Math.min(count - 1, Math.max(0, next))
}

// Moves focus among `items` for the key of `event`, from the focused one.
// Answers whether the key was one that moves (it is then consumed).
export function stepFocus(event: KeyboardEvent, items: readonly HTMLElement[], axis: StepAxis, wrap = false): boolean {
  if (event.altKey || event.ctrlKey || event.metaKey) return false
  // Items may hold items (tree nodes hold their children): the focused one
  // itself, else the innermost item holding the focus.
  const active = document.activeElement
  let from = items.findIndex((el) => el === active)
  if (from === -1) for (let i = 0; i < items.length; i++) if (items[i].contains(active)) from = i
  const to = stepIndex(event.key, from, items.length, axis, wrap)
  if (to === null) return false
  event.preventDefault()
  items[to].focus()
  return true
}

// What can take focus inside `root`, in document order, as Tab walks it.
const FOCUSABLE = 'a[href], button, input, select, textarea, [tabindex]'
export function tabbables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) =>
      el.tabIndex >= 0 &&
      !(el as HTMLButtonElement).disabled &&
      !(el instanceof HTMLInputElement && el.type === 'hidden') &&
      el.getClientRects().length > 0,
  )
}
