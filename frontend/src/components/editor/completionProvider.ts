// Registers one editor's completion: the getters are read at every request,
// once the listing being loaded (`ready`) has come, and only the editor that
// owns the document answers.
import { computeCompletions, type CompletionKind } from '../../sql/completion'
import type { SchemaObject } from '../../sql/scanners'
import { monaco } from './monaco'

type Monaco = typeof monaco

function kindOf(m: Monaco, kind: CompletionKind) {
  const k = m.languages.CompletionItemKind
  switch (kind) {
    case 'keyword':
      return k.Keyword
    case 'function':
      return k.Function
    case 'typeParameter':
      return k.TypeParameter
    case 'struct':
      return k.Struct
    case 'interface':
      return k.Interface
    case 'module':
      return k.Module
    case 'field':
      return k.Field
    default:
      return k.Snippet
  }
}

export function SqlCompletionProvider(
  getSchema: () => SchemaObject[],
  getDialect: () => string | null | undefined,
  ownsModel: (model: monaco.editor.ITextModel) => boolean,
  ready: () => Promise<void> = () => Promise.resolve(),
): monaco.IDisposable {
  return monaco.languages.registerCompletionItemProvider('sql', {
    triggerCharacters: ['.', ' ', '('],
    async provideCompletionItems(model, position) {
      if (!ownsModel(model)) return { suggestions: [] }
      await ready()
      if (model.isDisposed()) return { suggestions: [] }
      const word = model.getWordUntilPosition(position)
      const range = new monaco.Range(position.lineNumber, word.startColumn, position.lineNumber, position.column)
      const lineBeforeCursor = model.getLineContent(position.lineNumber).slice(0, position.column - 1)
      const items = computeCompletions({
        text: model.getValue(),
        lineBeforeCursor,
        textBeforeCursor: model.getValueInRange(new monaco.Range(1, 1, position.lineNumber, position.column)),
        schema: getSchema() ?? [],
        dialect: getDialect() || 'postgreSQL',
      })
      return {
        suggestions: items.map((item) => ({
          label: item.label,
          kind: kindOf(monaco, item.kind),
          detail: item.detail,
          insertText: item.insertText,
          insertTextRules: item.insertAsSnippet ? monaco.languages.CompletionItemInsertTextRule.InsertAsSnippet : undefined,
          sortText: item.sortText,
          documentation: item.documentation ? { value: item.documentation } : undefined,
          range,
        })),
      }
    },
  })
}
