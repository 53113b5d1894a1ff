// Fixed tables of the AI settings pane.
export const DEFAULT_OLLAMA_URL = 'http://localhost:11434'
export const DEFAULT_OLLAMA_MODEL = 'qwen2.5:7b'
export const OLLAMA_SITE = 'https://ollama.com'
export const EXAMPLE_MODEL_PAGE = 'https://huggingface.co/Qwen/Qwen2.5-0.5B-Instruct-GGUF'
export const OPENAI_BASE_URL = 'https://api.openai.com/v1'
// The core's client waits for ever; the pane gives up on its own.
export const OLLAMA_TEST_TIMEOUT_MS = 15000

export const PROVIDERS = [
  { id: 'gemini', label: 'Google Gemini', model: 'gemini-1.5-flash', keyPage: 'https://aistudio.google.com/app/apikey', hint: 'e.g. gemini-1.5-flash, gemini-2.0-flash' },
  { id: 'openai', label: 'OpenAI', model: 'gpt-4o-mini', keyPage: 'https://platform.openai.com/api-keys', hint: 'e.g. gpt-4o-mini, gpt-4o' },
  { id: 'claude', label: 'Anthropic Claude', model: 'claude-haiku-4-5-20251001', keyPage: 'https://console.anthropic.com/settings/keys', hint: 'e.g. claude-haiku-4-5-20251001, claude-sonnet-4-6' },
] as const

export function providerOf(id: string) {
  return PROVIDERS.find((p) => p.id === id)
}

export const AI_FORM_KEYS = ['aiMode', 'ollamaUrl', 'ollamaModel', 'cloudProvider', 'cloudApiKey', 'cloudModel', 'cloudBaseUrl', 'aiExcludePatterns'] as const
export type AiFormKey = (typeof AI_FORM_KEYS)[number]
export type AiForm = Record<AiFormKey, string>

export function defaultAiForm(): AiForm {
  return {
    aiMode: 'integrated',
    ollamaUrl: DEFAULT_OLLAMA_URL,
    ollamaModel: DEFAULT_OLLAMA_MODEL,
    cloudProvider: 'gemini',
    cloudApiKey: '',
    cloudModel: 'gemini-1.5-flash',
    cloudBaseUrl: '',
    aiExcludePatterns: '',
  }
}

// Rejects when the promise has not settled within `ms`.
export function withTimeout<T>(promise: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(message), ms)
    promise.then(
      (v) => {
        clearTimeout(timer)
        resolve(v)
      },
      (e) => {
        clearTimeout(timer)
        reject(e)
      },
    )
  })
}
