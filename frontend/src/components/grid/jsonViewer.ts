// A read-only Monaco viewer for the cell detail pane. Monaco is loaded the
// first time a viewer is made, so windows that never show JSON do not pay for it.
// It is the same module the SQL editors use, with every editor feature
// registered: the first editor of a page fixes the services every later editor
// gets, and a bare core made first would leave the SQL editors without completion.
import type * as Monaco from 'monaco-editor/editor/editor.api'

let loading: Promise<typeof Monaco> | null = null

function loadMonaco(): Promise<typeof Monaco> {
  if (!loading) {
    loading = import('../editor/monaco').then(({ monaco }) => {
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
      return monaco as unknown as typeof Monaco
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
