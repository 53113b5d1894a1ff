import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeAll, expect, it, vi } from 'vitest'
import { dialogs } from '../bridge'

// In a plain browser (no native handler) the file dialogs are our own: the
// user types the path and gets the answer a native dialog would give.
function card() {
  return document.querySelector<HTMLElement>('[role="dialog"]')
}
function field() {
  return document.querySelector<HTMLInputElement | HTMLTextAreaElement>('.path-input')!
}
function button(label: string) {
  return [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label)!
}
async function typeText(text: string) {
  field().value = text
  field().dispatchEvent(new Event('input'))
  await flushPromises()
}
function key(name: string, shiftKey = false) {
  field().dispatchEvent(new KeyboardEvent('keydown', { key: name, shiftKey, bubbles: true }))
}
async function opened() {
  await vi.waitFor(() => expect(card()).not.toBeNull(), { timeout: 10000 })
}

// The dialog's module loads on first use; load it before the clock runs.
beforeAll(async () => {
  await import('./pathPrompt')
}, 30000)

afterEach(() => {
  expect(card()).toBeNull()
})

it('answers the typed path, the typed paths or null, and leaves nothing behind', async () => {
  const cases: {
    open: () => Promise<unknown>
    act: () => Promise<void> | void
    answer: unknown
    title?: string
  }[] = [
    {
      open: () => dialogs.open({ filters: [{ name: 'Data Files', extensions: ['csv', 'xlsx'] }] }),
      act: async () => {
        await typeText('  /data/orders.csv  ')
        key('Enter')
      },
      answer: '/data/orders.csv',
      title: 'Open File',
    },
    {
      open: () => dialogs.open({ directory: true, title: 'Choose the data folder' }),
      act: async () => {
        await typeText('/srv/kavrin')
        button('Open').click()
      },
      answer: '/srv/kavrin',
      title: 'Choose the data folder',
    },
    {
      open: () => dialogs.open({ multiple: true }),
      act: async () => {
        await typeText('/a.csv\n\n /b.xlsx \n')
        key('Enter', true) // a new line, not an answer
        button('Open').click()
      },
      answer: ['/a.csv', '/b.xlsx'],
    },
    {
      open: () => dialogs.save({ defaultPath: 'people.xlsx' }),
      act: () => button('Save').click(),
      answer: 'people.xlsx',
      title: 'Save File',
    },
    { open: () => dialogs.open(), act: () => key('Escape'), answer: null },
    {
      open: () => dialogs.save({ defaultPath: 'people.csv' }),
      act: () => button('Cancel').click(),
      answer: null,
    },
  ]
  for (const c of cases) {
    const answer = c.open()
    await opened()
    if (c.title) expect(card()!.getAttribute('aria-label')).toBe(c.title)
    await c.act()
    expect(await answer).toEqual(c.answer)
    await flushPromises()
    expect(card()).toBeNull()
  }
}, 20000)

it('shows the filters and accepts no empty path', async () => {
  const answer = dialogs.open({ filters: [{ name: 'Data Files', extensions: ['csv', 'xlsx'] }] })
  await opened()
  expect(document.querySelector('.path-hint')?.textContent).toBe('Data Files: *.csv *.xlsx')
  await typeText('   ')
  expect(button('Open').disabled).toBe(true)
  key('Enter')
  await flushPromises()
  expect(card()).not.toBeNull()
  key('Escape')
  expect(await answer).toBeNull()
})
