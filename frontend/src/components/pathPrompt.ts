// The file dialogs of a plain browser: our own small dialog over the page,
// where the user types the path. Answers as the native dialogs do: a path,
// paths with `multiple`, or null when cancelled.
import { createApp, h } from 'vue'
import PathDialog from './PathDialog.vue'

export interface PathPromptOptions {
  title?: string
  directory?: boolean
  multiple?: boolean
  defaultPath?: string
  filters?: { name: string; extensions: string[] }[]
}

export function promptForPath(kind: 'open' | 'save', options: PathPromptOptions = {}): Promise<string | string[] | null> {
  return new Promise((resolve) => {
    const host = document.createElement('div')
    document.body.appendChild(host)
    const app = createApp({
      render: () =>
        h(PathDialog, {
          kind,
          title: options.title,
          directory: kind === 'open' && !!options.directory,
          multiple: kind === 'open' && !!options.multiple,
          defaultPath: options.defaultPath,
          filters: options.filters,
          onAnswer: (value: string | string[] | null) => {
            app.unmount()
            host.remove()
            resolve(value)
          },
        }),
    })
    app.mount(host)
  })
}
