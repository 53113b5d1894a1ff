// There is one export window. While it is open, asking for another export
// focuses it and tells the user, instead of changing behind their back what
// the open window exports (or silently doing nothing).
import { windows } from '../bridge'
import { useUiStore } from '../stores/ui'

export const EXPORT_WINDOW_OPEN = 'The export window is already open: finish or close it first'

// True when the export window was open and has been brought forward.
export async function focusOpenExportWindow(): Promise<boolean> {
  const open = await windows.getAll().catch(() => [] as string[])
  if (!open.includes('export')) return false
  await windows.setFocus('export').catch(() => {})
  useUiStore().showToast(EXPORT_WINDOW_OPEN, 'info')
  return true
}
