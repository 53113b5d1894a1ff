import { mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { nextTick } from 'vue'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import ConfirmDialog from '../components/ConfirmDialog.vue'
import ContextMenu from '../components/ContextMenu.vue'
import { escapeHtml, useUiStore } from './ui'

vi.mock('../bridge', () => ({
  emit: vi.fn(() => Promise.resolve()),
  listen: vi.fn(() => Promise.resolve(() => {})),
}))

describe('ui store', () => {
  beforeEach(() => {
    setActivePinia(createPinia())
    vi.useFakeTimers()
  })
  afterEach(() => vi.useRealTimers())

  it('keeps a toast of duration 0 until it is closed, and times out the others', () => {
    const ui = useUiStore()
    ui.showToast('stays', 'info', 0)
    ui.showToast('goes', 'error', 3000)
    ui.showToast('goes', 'error', 3000)
    expect(ui.toasts).toHaveLength(3)
    vi.advanceTimersByTime(3001)
    expect(ui.toasts.map((t) => t.message)).toEqual(['stays'])
    ui.removeToast(ui.toasts[0].id)
    expect(ui.toasts).toHaveLength(0)
  })

  it('applies and stores the theme', async () => {
    const ui = useUiStore()
    ui.setTheme('light')
    await nextTick()
    expect(document.documentElement.classList.contains('light')).toBe(true)
    expect(document.documentElement.classList.contains('dark')).toBe(false)
    expect(localStorage.getItem('theme')).toBe('light')
    expect(ui.resolvedTheme).toBe('light')
  })
})

describe('confirm dialog', () => {
  it('shows an escaped name literally', () => {
    const name = 'a<b>&"c\''
    const wrapper = mount(ConfirmDialog, {
      props: { show: true, title: 'Drop', message: `Drop <strong class="confirm-name">${escapeHtml(name)}</strong>?`, type: 'danger' },
    })
    expect(wrapper.find('.confirm-name').text()).toBe(name)
    expect(wrapper.find('.confirm-name').element.children).toHaveLength(0)
    expect(wrapper.text()).toContain('Cancel')
    expect(wrapper.text()).toContain('Confirm')
  })
})

describe('context menu', () => {
  it('ignores clicks on disabled items and runs enabled ones', async () => {
    const ran: string[] = []
    const wrapper = mount(ContextMenu, {
      props: {
        x: 10,
        y: 10,
        show: true,
        items: [
          { label: 'Off', disabled: true, action: () => ran.push('off') },
          { label: 'On', action: () => ran.push('on') },
        ],
      },
      attachTo: document.body,
    })
    const items = document.querySelectorAll<HTMLElement>('.context-menu-item')
    items[0].click()
    expect(ran).toEqual([])
    expect(wrapper.emitted('close')).toBeUndefined()
    items[1].click()
    expect(ran).toEqual(['on'])
    expect(wrapper.emitted('close')).toHaveLength(1)
    wrapper.unmount()
  })
})
