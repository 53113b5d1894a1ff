// The schema listing an SQL-language editor completes and lints with. A
// listing in the connection's cache is used as it is. When the cache holds
// none (a new user, or one that has expired) and the connection is open, the
// cache is filled once for every editor asking at the time, and every editor
// open on that connection gets the new listing.
import { onBeforeUnmount, shallowRef, watch } from 'vue'
import { invoke } from '../../bridge'
import type { SchemaObject } from '../../sql/scanners'
import { useConnectionsStore } from '../../stores/connections'

type Deliver = (listing: SchemaObject[]) => void

const editorsByConnection = new Map<string, Set<Deliver>>()
const fills = new Map<string, Promise<void>>()

// The connection's cached schema listing; null when the core has none or
// cannot answer.
export async function loadSchemaListing(connectionId: string): Promise<SchemaObject[] | null> {
  try {
    const answer = await invoke<string | null>('get_schema_cache', { id: connectionId })
    if (answer === null || answer === undefined) return null
    const parsed = typeof answer === 'string' ? JSON.parse(answer) : answer
    return Array.isArray(parsed) ? (parsed as SchemaObject[]) : null
  } catch (e) {
    console.error('Failed to load schema cache:', e)
    return null
  }
}

function fillSchemaCache(connectionId: string): Promise<void> {
  let running = fills.get(connectionId)
  if (!running) {
    running = (async () => {
      try {
        await invoke('refresh_schema_cache', { id: connectionId })
      } catch (e) {
        console.error('Failed to fill schema cache:', e)
        return
      }
      const listing = await loadSchemaListing(connectionId)
      if (!listing) return
      for (const deliver of [...(editorsByConnection.get(connectionId) ?? [])]) deliver(listing)
    })().finally(() => fills.delete(connectionId))
    fills.set(connectionId, running)
  }
  return running
}

// One editor's listing, for the connection `connectionId` names at the time
// `load` is called (when the editor is created or attached to a connection).
export function useSchemaListing(connectionId: () => string | null | undefined) {
  const listing = shallowRef<SchemaObject[]>([])
  const connections = useConnectionsStore()
  let hasListing = false
  let joined: string | null = null

  const deliver: Deliver = (found) => {
    hasListing = true
    listing.value = found
  }

  function join(id: string | null) {
    if (joined === id) return
    if (joined) editorsByConnection.get(joined)?.delete(deliver)
    joined = id
    hasListing = false
    if (!id) return
    let editors = editorsByConnection.get(id)
    if (!editors) editorsByConnection.set(id, (editors = new Set()))
    editors.add(deliver)
  }

  // The load under way, which a completion asked for meanwhile waits for:
  // tables asked for right after the editor opened are listed, not missing.
  let loading: Promise<void> | null = null

  async function loadNow() {
    const id = connectionId() || null
    join(id)
    if (!id) return
    const found = await loadSchemaListing(id)
    if (joined !== id) return
    if (found) deliver(found)
    else if (connections.connectedIds.has(id)) await fillSchemaCache(id)
  }

  function load(): Promise<void> {
    const running = loadNow()
    loading = running
    void running.finally(() => {
      if (loading === running) loading = null
    })
    return running
  }

  function ready(): Promise<void> {
    return loading ?? Promise.resolve()
  }

  // An editor that got nothing because its connection was closed tries again
  // once the connection opens.
  // The set is read first so the watch follows it from the start, when no
  // connection has been joined yet.
  const stop = watch(
    () => {
      const open = connections.connectedIds
      return !!joined && open.has(joined)
    },
    (open) => {
      if (open && !hasListing && joined) void load()
    },
  )

  onBeforeUnmount(() => {
    stop()
    join(null)
  })

  return { listing, load, ready }
}
