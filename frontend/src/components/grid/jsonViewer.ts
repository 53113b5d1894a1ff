// A read-only Monaco viewer for the cell detail pane. Monaco is loaded the
// first time a viewer is made, so windows that never show JSON do not pay for it.
import type * as Monaco from 'monaco-editor/editor/editor.api'

let loading: Promise<typeof Monaco> | null = null

declare global {
  interface Window {
    MonacoEnvironment?: { getWorker(workerId: string, label: string): Worker }
  }
}

function loadMonaco(): Promise<typeof Monaco> {
  if (!loading) {
    loading = Promise.all([
      import('monaco-editor/editor/editor.api'),
      import('monaco-editor/editor/editor.worker?worker'),
    ]).then(([monaco, worker]) => {
      // The SQL editor may have set the environment already.
      if (!window.MonacoEnvironment) {
        const EditorWorker = worker.default as unknown as new () => Worker
        window.MonacoEnvironment = { getWorker: () => new EditorWorker() }
      }
      if (!monaco.languages.getLanguages().some((l) => l.id === 'json')) {
        monaco.languages.register({ id: 'json' })
        monaco.languages.setMonarchTokensProvider('json', {
          tokenizer: {
            root: [
              [/"(?:[^"\\]|\\.)*"(?=\s*:)/, 'type'],
              [/"(?:[^"\\]|\\.)*"/, 'string'],
              [/-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/, 'number'],
              [/\b(?:true|false|null)\b/, 'keyword'],
              [/[{}[\],:]/, 'delimiter'],
            ],
          },
        })
      }
      return monaco
    })
  }
  return loading
}

export interface JsonViewer {
  dispose(): void
}

export async function createJsonViewer(
  host: HTMLElement,
  text: string,
  language: string,
  theme: 'light' | 'dark',
): Promise<JsonViewer> {
  const monaco = await loadMonaco()
  const model = monaco.editor.createModel(text, language)
  const editor = monaco.editor.create(host, {
    model,
    readOnly: true,
    theme: theme === 'light' ? 'vs' : 'vs-dark',
    automaticLayout: true,
    minimap: { enabled: false },
    scrollBeyondLastLine: false,
    fontSize: 12,
    lineNumbers: 'off',
    padding: { top: 8, bottom: 8 },
    wordWrap: 'on',
  })
  return {
    dispose() {
      editor.dispose()
      model.dispose()
    },
  }
}
