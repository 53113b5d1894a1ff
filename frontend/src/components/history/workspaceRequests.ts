// The history window has no workspace of its own: what it opens, reruns or
// restores goes to the main window's tabs as an application event, and the
// main window comes to the front. The main window also answers with its tabs,
// which the history window lists as the session's scripts.
import { emit, listen, windows, type UnlistenFn } from '../../bridge'
import { useTabsStore, type WorkspaceTab } from '../../stores/tabs'

export const WORKSPACE_REQUEST_EVENT = 'kav-workspace-request'
export const WORKSPACE_TABS_EVENT = 'kav-workspace-tabs'
const MAIN_WINDOW = 'main'

export type SessionTab = Pick<WorkspaceTab, 'id' | 'title' | 'type' | 'connectionId' | 'filePath' | 'content'>

export type WorkspaceRequest =
  | { kind: 'addTab'; tab: WorkspaceTab }
  | { kind: 'activateTab'; tabId: string }
  | {
      kind: 'editObject'
      object: 'routine' | 'view'
      connectionId: string
      name: string
      routineType: string
      database: string | null
      schema: string | null
      // Taken by the editor as an unsaved edit over the loaded definition.
      restoredText: string
    }
  | { kind: 'listTabs' }

// Performs a request in this window's tabs store (the main window's).
export function applyWorkspaceRequest(request: WorkspaceRequest) {
  const tabs = useTabsStore()
  switch (request.kind) {
    case 'addTab':
      tabs.addTab(request.tab)
      break
    case 'activateTab':
      if (tabs.tabs.some((t) => t.id === request.tabId)) tabs.activeTabId = request.tabId
      break
    case 'editObject': {
      const { connectionId, name, database, schema } = request
      if (request.object === 'routine') tabs.editRoutine(connectionId, name, request.routineType, database, schema)
      else tabs.editView(connectionId, name, database, schema)
      const tab = tabs.activeTab
      if (tab) tab.metadata = { ...(tab.metadata ?? {}), restoredText: request.restoredText }
      break
    }
    case 'listTabs':
      break
  }
}

function sessionTabs(): SessionTab[] {
  return useTabsStore().tabs.map(({ id, title, type, connectionId, filePath, content }) => ({ id, title, type, connectionId, filePath, content }))
}

// In the main window, from its start.
export async function serveWorkspaceRequests(): Promise<UnlistenFn> {
  return listen<WorkspaceRequest>(WORKSPACE_REQUEST_EVENT, ({ payload }) => {
    if (!payload) return
    applyWorkspaceRequest(payload)
    void emit(WORKSPACE_TABS_EVENT, sessionTabs()).catch((e) => console.error('Failed to send the workspace tabs:', e))
  })
}

// From the history window: the request, then the main window to the front.
export async function sendToWorkspace(request: WorkspaceRequest) {
  try {
    await emit(WORKSPACE_REQUEST_EVENT, request)
    if (request.kind !== 'listTabs') await windows.setFocus(MAIN_WINDOW)
  } catch (e) {
    console.error('Failed to reach the main window:', e)
  }
}

// The main window's tabs, each time it sends them.
export function listenForWorkspaceTabs(onTabs: (tabs: SessionTab[]) => void): Promise<UnlistenFn> {
  return listen<SessionTab[]>(WORKSPACE_TABS_EVENT, ({ payload }) => onTabs(Array.isArray(payload) ? payload : []))
}
