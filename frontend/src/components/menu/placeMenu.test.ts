import { describe, expect, it } from 'vitest'
import { placeMenu, type MenuPlacement } from './placeMenu'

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
