// Which object-tree nodes are open, per connection. Held by the sidebar, not
// by each node, so a node that a quick find hides for a moment comes back as
// the user left it; a connection's set goes when the connection is collapsed.
import { reactive, type InjectionKey } from 'vue'

export interface TreeExpansion {
  isOpen(connectionId: string, nodeId: string): boolean
  toggle(connectionId: string, nodeId: string): void
  // Drops the sets of every connection not in `connectionIds`.
  keepOnly(connectionIds: ReadonlySet<string>): void
}

export const TREE_EXPANSION: InjectionKey<TreeExpansion> = Symbol('tree-expansion')

export function createTreeExpansion(): TreeExpansion {
  const open = reactive(new Map<string, Set<string>>())
  return {
    isOpen: (connectionId, nodeId) => open.get(connectionId)?.has(nodeId) ?? false,
    toggle(connectionId, nodeId) {
      let ids = open.get(connectionId)
      if (!ids) {
        open.set(connectionId, new Set())
        ids = open.get(connectionId)!
      }
      if (ids.has(nodeId)) ids.delete(nodeId)
      else ids.add(nodeId)
    },
    keepOnly(connectionIds) {
      for (const id of [...open.keys()]) if (!connectionIds.has(id)) open.delete(id)
    },
  }
}
