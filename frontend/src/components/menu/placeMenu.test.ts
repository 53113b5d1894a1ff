import { describe, expect, it } from 'vitest'
import { menuPoint, placeMenu, type MenuPlacement } from './placeMenu'

const win = { width: 1000, height: 600 }
const menu = { width: 200, height: 300 }

describe('placeMenu', () => {
  it.each<[string, MenuPlacement, { x: number; y: number }, { left: number; top: number }]>([
    ['fits: at the pointer', 'shift', { x: 100, y: 100 }, { left: 100, top: 100 }],
    ['fits exactly to the edge', 'flip', { x: 800, y: 300 }, { left: 800, top: 300 }],
    ['right edge: ends 5 px inside', 'shift', { x: 900, y: 100 }, { left: 795, top: 100 }],
    ['bottom right: both axes', 'shift', { x: 990, y: 590 }, { left: 795, top: 295 }],
    ['right edge: opens left of the pointer', 'flip', { x: 900, y: 100 }, { left: 700, top: 100 }],
    ['bottom: opens above the pointer', 'flip', { x: 100, y: 500 }, { left: 100, top: 200 }],
  ])('%s', (_, placement, pointer, expected) => {
    expect(placeMenu(pointer, menu, win, placement)).toEqual(expected)
  })

  it('never leaves the window on a window smaller than the menu', () => {
    const small = { width: 150, height: 150 }
    expect(placeMenu({ x: 50, y: 50 }, menu, small, 'shift')).toEqual({ left: 0, top: 0 })
    expect(placeMenu({ x: 100, y: 120 }, menu, small, 'flip')).toEqual({ left: 0, top: 0 })
  })
})

describe('menuPoint', () => {
  // An element at left 40, top 100, 20 x 24 px.
  function owner() {
    const el = document.createElement('button')
    el.getBoundingClientRect = () => ({ left: 40, top: 100, right: 60, bottom: 124, width: 20, height: 24, x: 40, y: 100, toJSON: () => ({}) })
    return el
  }
  it.each<[string, string, MouseEventInit, { x: number; y: number }]>([
    ['a right click: at the pointer', 'contextmenu', { clientX: 300, clientY: 200 }, { x: 300, y: 200 }],
    ['a mouse click on a menu button: at the pointer', 'click', { clientX: 45, clientY: 110, detail: 1 }, { x: 45, y: 110 }],
    ['the menu key: under its element', 'contextmenu', { clientX: 0, clientY: 0 }, { x: 40, y: 124 }],
    ['Enter on a menu button: under it', 'click', { clientX: 0, clientY: 0, detail: 0 }, { x: 40, y: 124 }],
  ])('%s', (_what, type, init, expected) => {
    const el = owner()
    let point: { x: number; y: number } | null = null
    // Asked while the event is handled, as the menus do: its current target is the element.
    el.addEventListener(type, (e) => (point = menuPoint(e as MouseEvent)))
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, ...init }))
    expect(point).toEqual(expected)
  })
})
