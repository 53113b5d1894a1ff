// The code editor as the pages use it: the editor core with its features,
// the SQL language and the editor worker, all from our own bundle.
import * as monaco from 'monaco-editor/editor'
import 'monaco-editor/features/register.all'
import 'monaco-editor/languages/definitions/sql/register'
import EditorWorker from 'monaco-editor/editor/editor.worker?worker'

declare global {
  interface Window {
    MonacoEnvironment?: { getWorker(workerId: string, label: string): Worker }
  }
}

window.MonacoEnvironment = { getWorker: () => new EditorWorker() }

export { monaco }

// Hovers and suggestions of an editor that sits under the tab strip: drawn
// in a layer of their own, so the workspace's panes do not clip them, and a
// hover goes below its line where there is room, so one on line 1 is read whole.
export const floatingWidgetOptions: monaco.editor.IStandaloneEditorConstructionOptions = {
  fixedOverflowWidgets: true,
  hover: { above: false },
}
