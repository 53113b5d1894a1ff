// The main window's saved session; the tab workspace fills it in.
import { defineStore } from 'pinia'

export const useSessionStore = defineStore('session', () => {
  async function restoreSession() {
    /* tabs are restored once the workspace exists */
  }
  return { restoreSession }
})
