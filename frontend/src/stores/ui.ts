import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { emit, listen } from '../bridge'

export type ToastType = 'success' | 'error' | 'warning' | 'info' | string
export interface Toast {
  id: string
  message: string
  type: ToastType
  duration: number
}
export type Theme = 'dark' | 'light' | 'system'
export interface ConfirmState {
  show: boolean
  title: string
  message: string
  type: 'warning' | 'danger' | 'info' | string
  onConfirm: (() => unknown) | null
}
export interface HistoryPopupState {
  show: boolean
  entry: unknown
}

const THEME_EVENT = 'kav-theme-update'

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches
}

// Escapes a name or any outside text before it goes into a confirm message.
export function escapeHtml(text: string): string {
  return text
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
}

export const useUiStore = defineStore('ui', () => {
  const toasts = ref<Toast[]>([])
  const theme = ref<Theme>('dark')
  const systemScheme = ref<'dark' | 'light'>(systemPrefersDark() ? 'dark' : 'light')
  const resolvedTheme = computed<'dark' | 'light'>(() =>
    theme.value === 'system' ? systemScheme.value : theme.value === 'light' ? 'light' : 'dark',
  )
  const confirmState = ref<ConfirmState>({ show: false, title: '', message: '', type: 'warning', onConfirm: null })
  const historyPopupState = ref<HistoryPopupState>({ show: false, entry: null })

  let schemeQuery: MediaQueryList | null = null
  const onSchemeChange = (e: MediaQueryListEvent) => {
    systemScheme.value = e.matches ? 'dark' : 'light'
    if (theme.value === 'system') setRootClass(systemScheme.value)
  }

  function setRootClass(scheme: 'dark' | 'light') {
    const root = document.documentElement
    root.classList.toggle('dark', scheme === 'dark')
    root.classList.toggle('light', scheme === 'light')
  }

  function applyTheme(value: Theme) {
    console.log('[Theme] Applying theme:', value)
    if (value === 'dark' || value === 'light') setRootClass(value)
    else setRootClass(systemPrefersDark() ? 'dark' : 'light')
    if (typeof window.matchMedia === 'function') {
      schemeQuery?.removeEventListener('change', onSchemeChange)
      schemeQuery = window.matchMedia('(prefers-color-scheme: dark)')
      schemeQuery.addEventListener('change', onSchemeChange)
    }
  }
  watch(theme, applyTheme, { immediate: true })

  function showToast(message: string, type: ToastType = 'success', duration = 3000) {
    const id = Math.random().toString(36).substring(2, 9)
    toasts.value.push({ id, message, type, duration })
    if (duration > 0) setTimeout(() => removeToast(id), duration)
  }

  function removeToast(id: string) {
    toasts.value = toasts.value.filter((t) => t.id !== id)
  }

  function showConfirm(title: string, message: string, type: ConfirmState['type'], onConfirm: (() => unknown) | null) {
    confirmState.value = { show: true, title, message, type, onConfirm }
  }

  function setTheme(value: Theme) {
    console.log('[Theme] setTheme:', value)
    theme.value = value
    try {
      localStorage.setItem('theme', value)
    } catch {
      /* storage may be off */
    }
    void emit(THEME_EVENT, value).catch((e) => console.error('[Theme] emit failed', e))
  }

  async function initTheme() {
    console.log('[Theme] Initializing theme store...')
    let stored: string | null = null
    try {
      stored = localStorage.getItem('theme')
    } catch {
      /* storage may be off */
    }
    if (stored && stored !== theme.value) theme.value = stored as Theme
    systemScheme.value = systemPrefersDark() ? 'dark' : 'light'
    try {
      await listen<string>(THEME_EVENT, ({ payload }) => {
        if (payload && payload !== theme.value) theme.value = payload as Theme
      })
    } catch (e) {
      console.error('[Theme] listen failed', e)
    }
    window.addEventListener('storage', (e) => {
      if (e.key === 'theme' && e.newValue && e.newValue !== theme.value) theme.value = e.newValue as Theme
    })
  }

  async function copyToClipboard(text: string) {
    try {
      await navigator.clipboard.writeText(text)
      showToast('Copied to clipboard', 'success')
    } catch (e) {
      console.error('Failed to copy info:', e)
    }
  }

  function openHistoryPopup(entry: unknown) {
    historyPopupState.value = { show: true, entry }
  }
  function closeHistoryPopup() {
    historyPopupState.value = { show: false, entry: null }
  }

  return {
    toasts,
    theme,
    resolvedTheme,
    confirmState,
    historyPopupState,
    showToast,
    removeToast,
    showConfirm,
    setTheme,
    initTheme,
    copyToClipboard,
    openHistoryPopup,
    closeHistoryPopup,
  }
})
