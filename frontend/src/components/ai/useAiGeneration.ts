// The state an AI tab keeps for its prompt pane, and one generation at a
// time: the question goes to the core, the answer comes back to `onAnswer`.
// Cancel ends the wait in the page at once; the answer of a cancelled
// generation is dropped when it comes, since the core cannot interrupt a
// cloud or Ollama request (the core gives up on one that stays silent).
import { computed, onBeforeUnmount, onMounted, ref } from 'vue'
import { invoke } from '../../bridge'
import { useConnectionsStore } from '../../stores/connections'
import { useSessionStore } from '../../stores/session'
import { useTabsStore } from '../../stores/tabs'
import { useUiStore } from '../../stores/ui'
import type { AiSqlResult } from '../../types/records'
import { buildQuestion, modelNameFor, needsModelChoice, pushHistory, type AiTarget } from './aiText'

export interface AiGenerationHooks {
  target: AiTarget
  log?: (text: string) => void
  onAnswer: (result: AiSqlResult) => void
  onCancelled?: () => void
}

export function useAiGeneration(tabId: () => string, hooks: AiGenerationHooks) {
  const tabs = useTabsStore()
  const connections = useConnectionsStore()
  const session = useSessionStore()
  const ui = useUiStore()

  const tab = computed(() => tabs.tabs.find((t) => t.id === tabId()))
  const prompt = ref('')
  const loading = ref(false)
  const history = ref<string[]>([])
  const models = ref<string[]>([])
  const selectedModel = ref('')
  const lastStats = ref<AiSqlResult | null>(null)
  const elapsedMs = ref(0)
  let timer: ReturnType<typeof setInterval> | null = null
  // Each send gets a number; only the answer of the one the pane waits for is
  // used (none after a cancel).
  let generation = 0
  let awaited: number | null = null

  function stopTimer() {
    if (timer) clearInterval(timer)
    timer = null
  }
  function startTimer() {
    stopTimer()
    const started = Date.now()
    elapsedMs.value = 0
    timer = setInterval(() => (elapsedMs.value = Date.now() - started), 100)
  }

  onMounted(async () => {
    void session.fetchAppSettings()
    const id = tab.value?.connectionId
    if (id && !connections.connectionObjects.has(id)) void connections.refreshObjects(id)
    try {
      models.value = await invoke<string[]>('list_local_models')
    } catch (e) {
      console.error('Failed to list models:', e)
    }
  })
  onBeforeUnmount(stopTimer)

  async function send(text: string) {
    const t = tab.value
    if (!t?.connectionId || loading.value) return
    const mode = session.aiMode
    if (needsModelChoice(mode, models.value, selectedModel.value)) {
      ui.showToast('Please select a model first', 'error')
      return
    }
    const mine = ++generation
    awaited = mine
    loading.value = true
    startTimer()
    hooks.log?.(`Starting AI generation (${mode}) with prompt: "${text}"...`)
    const content = t.content ?? ''
    if (content) hooks.log?.('Adding editor content to context...')
    const humanInput = buildQuestion(text, content, history.value, hooks.target)
    hooks.log?.('Invoking AI model...')
    try {
      const result = await invoke<AiSqlResult>('generate_ai_sql', {
        connectionId: t.connectionId,
        humanInput,
        modelName: modelNameFor(mode, selectedModel.value),
        database: t.database ?? null,
        schema: t.schema ?? null,
      })
      if (awaited !== mine) {
        hooks.log?.('Generation cancelled')
        return
      }
      lastStats.value = result
      history.value = pushHistory(history.value, text)
      hooks.onAnswer(result)
      prompt.value = ''
    } catch (e) {
      if (awaited !== mine) {
        hooks.log?.('Generation cancelled')
        return
      }
      hooks.log?.(`Error: ${e}`)
      ui.showToast(`AI Generation: ${e}`, 'error')
    } finally {
      // A cancelled generation already gave the pane back, maybe to a newer one.
      if (awaited === mine) {
        awaited = null
        stopTimer()
        loading.value = false
      }
    }
  }

  // The pane is free again at once; the core is told, so a built-in
  // generation stops early.
  async function cancel() {
    if (!loading.value) return
    awaited = null
    stopTimer()
    loading.value = false
    hooks.onCancelled?.()
    try {
      await invoke('cancel_ai_generation')
    } catch (e) {
      console.error('Failed to cancel AI generation:', e)
    }
  }

  return { tab, prompt, loading, history, models, selectedModel, lastStats, elapsedMs, aiMode: computed(() => session.aiMode), send, cancel }
}
