// The widths of texts in the grid's fonts, for its column widths, measured on
// a canvas. A font's first measurement makes the browser set that font up,
// which takes long enough to delay a grid's first rows: each font gets one
// measurer per page, and the grid's own fonts get theirs while the page is
// idle, before a result needs them.
import type { TextWidth } from './gridModel'

const PRINTABLE_ASCII = /^[\x20-\x7e]*$/
const measurers = new Map<string, TextWidth>()

export function textMeasure(font: string, fallbackCharWidth: number): TextWidth {
  const known = measurers.get(font)
  if (known) return known
  const ctx = document.createElement('canvas').getContext('2d')
  if (!ctx) return (text) => text.length * fallbackCharWidth
  ctx.font = font
  const measure = (text: string) => ctx.measureText(text).width
  // In a font whose characters all have one advance (the cells' monospace
  // font), a plain ASCII text is as wide as its length says, which spares a
  // measurement per cell of the rows first shown.
  const advance = measure('M'.repeat(10)) / 10
  const made: TextWidth =
    Math.abs(measure('i'.repeat(10)) - advance * 10) > 0.01 ? measure : (text) => (PRINTABLE_ASCII.test(text) ? text.length * advance : measure(text))
  measurers.set(font, made)
  return made
}

// The fonts of a grid's cells and headers, from its element's style.
export function gridFonts(style: CSSStyleDeclaration | null): { cell: string; header: string } {
  const mono = style?.getPropertyValue('--font-mono').trim() || 'monospace'
  const ui = style?.fontFamily || 'sans-serif'
  return { cell: `12px ${mono}`, header: `600 12px ${ui}` }
}

// The fonts a grid inherits from the page, made ready once it is idle.
function prepare() {
  if (typeof document === 'undefined' || !document.body) return
  const fonts = gridFonts(getComputedStyle(document.body))
  textMeasure(fonts.cell, 7.4)
  textMeasure(fonts.header, 7.4)
}
if (typeof requestIdleCallback === 'function') requestIdleCallback(prepare, { timeout: 2000 })
