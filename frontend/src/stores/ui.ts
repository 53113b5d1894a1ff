import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { emit, listen, windows } from '../bridge'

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
export const HISTORY_READY_EVENT = 'kav-history-detail-ready'
export const HISTORY_UPDATE_EVENT = 'kav-history-detail-update'
export const PASTE_REQUEST_EVENT = 'kav-paste-query-request'
export const PASTE_WINDOW_EVENT = 'kav-paste-query'
const HISTORY_POPUP_LABEL = 'history-detail'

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

  // One listener per window answers every "ready" of the popup with the entry
  // held at that moment, so an entry opened while the popup starts is not lost.
  let readyListener: Promise<unknown> | null = null
  function answerPopupReady() {
    if (readyListener) return readyListener
    readyListener = listen(HISTORY_READY_EVENT, () => {
      const entry = historyPopupState.value.entry
      if (entry) void emit(HISTORY_UPDATE_EVENT, entry).catch((e) => console.error('Failed to send history entry:', e))
    }).catch((e) => {
      readyListener = null
      console.error('Failed to listen for the history popup:', e)
    })
    return readyListener
  }

  async function openHistoryPopup(entry: unknown) {
    historyPopupState.value = { show: true, entry }
    try {
      const open = await windows.getAll()
      if (open.includes(HISTORY_POPUP_LABEL)) {
        await windows.setFocus(HISTORY_POPUP_LABEL)
        await emit(HISTORY_UPDATE_EVENT, entry)
        return
      }
      await answerPopupReady()
      await windows.create(HISTORY_POPUP_LABEL, {
        url: '/history-detail',
        title: 'Query History Detail',
        width: 600,
        height: 700,
        resizable: true,
        decorations: true,
        center: true,
        alwaysOnTop: false,
      })
    } catch (e) {
      console.error('Failed to open history popup:', e)
    }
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
