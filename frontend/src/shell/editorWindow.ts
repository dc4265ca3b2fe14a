// The one way any page opens the book editor: the window `preview`, at most
// one at a time. An editor that is already open is only brought forward and
// keeps the session it shows; the user closes it to edit another book.
import { AppWindow } from '../framework/window'

export const editorWindowOptions = {
  title: 'Nimbrel Editor',
  width: 1280,
  height: 820,
  minWidth: 1000,
  minHeight: 680,
  resizable: true,
  center: true,
  focus: true,
  alwaysOnTop: false,
  backgroundColor: '#f5f5f4',
}

export function editorAddress(sessionId: string): string {
  return `/?window=preview&session=${encodeURIComponent(sessionId)}`
}

// Two quick calls (a double click on "Edit") would both find no window, and
// the second creation would fail although the editor opened.
let opening: Promise<void> = Promise.resolve()

// Failures to find, show, focus or create the window are only logged: the
// callers report none of them. `onCreating` runs only when no editor exists
// and a new one is about to open on this session (the Convert page marks the
// session as under review then, and not when an open editor is only raised).
export function openEditorWindow(sessionId: string, onCreating?: () => void): Promise<void> {
  const next = opening.then(() => openNow(sessionId, onCreating))
  opening = next.catch(() => {})
  return next
}

async function openNow(sessionId: string, onCreating?: () => void): Promise<void> {
  let existing: AppWindow | null = null
  try {
    existing = await AppWindow.getByLabel('preview')
  } catch (error) {
    console.warn('Failed to find editor window:', error)
  }
  if (existing) {
    try {
      await existing.show()
      await existing.setFocus()
    } catch (error) {
      console.warn('Failed to focus editor window:', error)
    }
    return
  }
  onCreating?.()
  try {
    await AppWindow.create('preview', { ...editorWindowOptions, url: editorAddress(sessionId) })
  } catch (error) {
    console.error('Failed to open editor window:', error)
  }
}
