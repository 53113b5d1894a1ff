// Window titles in a browser. The desktop shell titles each window itself;
// in a browser every window is a page that its opener made with window.open,
// so the opener hands the title the core gave the window to the new page
// through the session storage, which the browser copies into a window opened
// that way (and keeps across a reload of it).
const key = (label: string) => `kavrin-window-title:${label}`

export function rememberWindowTitle(label: string, title: string | undefined): void {
  if (!title) return
  try {
    sessionStorage.setItem(key(label), title)
  } catch {
    /* storage may be off: the page keeps its own title */
  }
}

// The main window keeps the title of the page itself.
export function applyWindowTitle(label: string): void {
  try {
    const title = sessionStorage.getItem(key(label))
    if (title) document.title = title
  } catch {
    /* storage may be off */
  }
}
