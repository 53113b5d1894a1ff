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
