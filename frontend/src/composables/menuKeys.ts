// The keyboard of a menu: it takes focus when it opens (its first item),
// the arrows, Home and End move among its items, Enter and Space choose one,
// Escape closes it and Tab leaves it; focus then goes back to what had it
// before (the menu's button, the row it was opened on). A chosen item gets
// that focus back before its action runs, so a dialog the action opens
// returns there when it closes.
import { nextTick, watch, type Ref } from 'vue'
import { stepFocus } from './rovingFocus'

export interface MenuKeysOptions {
  show: () => boolean
  close: () => void
  // The panel's own children that are its items.
  items?: string
  // Whether opening moves focus into the menu (a submenu opened by the
  // pointer leaves focus where it is).
  focusOnOpen?: () => boolean
  // Keys that close the menu besides Escape (ArrowLeft for a submenu).
  closeKeys?: string[]
}

const DEFAULT_ITEMS = '.popup-menu-item, .dropdown-item, .context-menu-item, [role="menuitem"]'

export function useMenuKeys(panel: Ref<HTMLElement | null>, options: MenuKeysOptions) {
  const itemSelector = options.items ?? DEFAULT_ITEMS
  let opener: HTMLElement | null = null

  function items(): HTMLElement[] {
    const root = panel.value
    if (!root) return []
    const found = [...root.children].filter((el): el is HTMLElement => el instanceof HTMLElement && el.matches(itemSelector))
    for (const el of found) {
      if (!el.hasAttribute('role')) el.setAttribute('role', 'menuitem')
      if (!el.hasAttribute('tabindex')) el.tabIndex = -1
    }
    return found.filter((el) => !el.matches('[disabled], [aria-disabled="true"], .disabled'))
  }

  function focusFirst() {
    const root = panel.value
    if (!root) return
    if (!root.hasAttribute('tabindex')) root.tabIndex = -1
    ;(items()[0] ?? root).focus({ preventScroll: true })
  }

  // Focus goes back only while it is in the menu or nowhere: a click that
  // closed the menu on a field keeps the field.
  function giveBack(always = false) {
    const target = opener
    if (!target?.isConnected) return
    const active = document.activeElement
    const inMenu = !!active && !!panel.value?.contains(active)
    if (always || inMenu || !active || active === document.body) target.focus({ preventScroll: true })
  }

  watch(options.show, async (show) => {
    if (!show) {
      giveBack()
      opener = null
      return
    }
    const active = document.activeElement
    opener = active instanceof HTMLElement && active !== document.body ? active : null
    if (options.focusOnOpen && !options.focusOnOpen()) return
    await nextTick()
    if (options.show()) focusFirst()
  })

  function onKeydown(event: KeyboardEvent) {
    if (event.key === 'Escape' || options.closeKeys?.includes(event.key)) {
      event.preventDefault()
      event.stopPropagation()
      options.close()
      return
    }
    if (event.key === 'Tab') {
      event.preventDefault()
      options.close()
      return
    }
    const list = items()
    if (stepFocus(event, list, 'vertical', true)) {
      event.stopPropagation()
      return
    }
    if (event.key === 'Enter' || event.key === ' ') {
      const item = list.find((el) => el === document.activeElement)
      if (!item) return
      event.preventDefault()
      event.stopPropagation()
      item.click()
    }
  }

  // Bound as the panel's capturing click listener.
  function onClickCapture(event: MouseEvent) {
    const item = (event.target as Element | null)?.closest?.(itemSelector)
    if (!item || !panel.value?.contains(item) || item.matches('[disabled], [aria-disabled="true"], .disabled, [aria-haspopup]')) return
    giveBack(true)
  }

  // Items given by a slot are marked as menu items when drawn; a menu whose
  // items change while open marks them again after each update.
  const markItems = () => void items()

  return { onKeydown, onClickCapture, focusFirst, markItems }
}
