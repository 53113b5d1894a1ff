// Which node of each connection's object tree takes Tab (a tree is one tab
// stop): the node last focused while it is still shown, else the first top
// node. Held by the sidebar, which knows the trees and their open nodes.
import { computed, reactive, type InjectionKey } from 'vue'
import type { ObjectTreeNode } from './objectTree'

export interface TreeFocus {
  tabindexOf(connectionId: string, nodeId: string): number
  focused(connectionId: string, nodeId: string): void
}

export const TREE_FOCUS: InjectionKey<TreeFocus> = Symbol('tree-focus')

// Whether `id` is drawn: each node on its path is open.
export function isShown(nodes: readonly ObjectTreeNode[], id: string, isOpen: (nodeId: string) => boolean): boolean {
  for (const node of nodes) {
    if (node.id === id) return true
    if (node.children && isOpen(node.id) && isShown(node.children, id, isOpen)) return true
  }
  return false
}

export function createTreeFocus(
  trees: () => ReadonlyMap<string, readonly ObjectTreeNode[]>,
  isOpen: (connectionId: string, nodeId: string) => boolean,
): TreeFocus {
  const last = reactive(new Map<string, string>())
  const stops = computed(() => {
    const out = new Map<string, string | undefined>()
    for (const [connectionId, tree] of trees()) {
      const id = last.get(connectionId)
      const kept = id !== undefined && isShown(tree, id, (nodeId) => isOpen(connectionId, nodeId))
      out.set(connectionId, kept ? id : tree[0]?.id)
    }
    return out
  })
  return {
    tabindexOf: (connectionId, nodeId) => (stops.value.get(connectionId) === nodeId ? 0 : -1),
    focused: (connectionId, nodeId) => void last.set(connectionId, nodeId),
  }
}
