// Where a menu opened at the pointer is drawn so that it stays in the window.
//   "shift": an edge it would pass pushes it back to end `margin` pixels inside;
//   "flip":  it opens to the left of / above the pointer instead.
// Never above or left of the window's own corner.
export type MenuPlacement = 'shift' | 'flip'

export interface MenuBox {
  width: number
  height: number
}

export function placeMenu(
  pointer: { x: number; y: number },
  menu: MenuBox,
  window: MenuBox,
  placement: MenuPlacement,
  margin = 5,
): { left: number; top: number } {
  const axis = (at: number, size: number, room: number) => {
    if (at + size <= room) return at
    return Math.max(0, placement === 'flip' ? at - size : room - size - margin)
  }
  return { left: axis(pointer.x, menu.width, window.width), top: axis(pointer.y, menu.height, window.height) }
}

// The point a menu opens at for the event that asked for it. A menu asked for
// from the keyboard (the menu key or Shift+F10 on a focused element, Enter,
// Space or ArrowDown on a menu button) comes with no pointer: its event is a
// key, says 0,0, or is a click of detail 0. It then opens under the element
// it belongs to.
export function menuPoint(event: MouseEvent | KeyboardEvent): { x: number; y: number } {
  const pointer = 'clientX' in event ? event : null
  const fromKeyboard =
    !pointer || (pointer.clientX === 0 && pointer.clientY === 0) || (event.type === 'click' && event.detail === 0)
  if (!fromKeyboard) return { x: pointer!.clientX, y: pointer!.clientY }
  const owner = (event.currentTarget ?? event.target) as Element | null
  const box = owner && typeof owner.getBoundingClientRect === 'function' ? owner.getBoundingClientRect() : null
  if (!box || (box.width === 0 && box.height === 0)) return { x: pointer?.clientX ?? 0, y: pointer?.clientY ?? 0 }
  return { x: Math.round(box.left), y: Math.round(box.bottom) }
}
