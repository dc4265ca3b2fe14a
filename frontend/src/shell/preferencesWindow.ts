// Opens the preferences window on a page, or switches the open one to it.
import { emit } from '../framework/event'
import { AppWindow } from '../framework/window'
import { isPreferencesPage } from './address'

export const preferencesWindowOptions = {
  title: 'Nimbrel Settings',
  width: 900,
  height: 680,
  minWidth: 760,
  minHeight: 560,
  resizable: true,
  center: true,
  focus: true,
  decorations: true,
  backgroundColor: '#ffffff',
}

// One opening at a time: two quick ones (a double click) would both find no
// window, and the second creation would fail although the window opened.
let opening: Promise<void> = Promise.resolve()

export function openPreferences(page: string, onOpenFailed: () => void): Promise<void> {
  const next = opening.then(() => openNow(page, onOpenFailed))
  opening = next.catch(() => {})
  return next
}

async function openNow(page: string, onOpenFailed: () => void): Promise<void> {
  if (!isPreferencesPage(page)) return
  let existing: AppWindow | null = null
  try {
    existing = await AppWindow.getByLabel('preferences')
  } catch (error) {
    console.warn('Failed to find preferences window:', error)
  }
  if (existing) {
    try {
      await emit('preferences_set_page', page)
    } catch (error) {
      console.warn('Failed to switch preferences page:', error)
    }
    try {
      await existing.show()
      await existing.setFocus()
    } catch (error) {
      console.warn('Failed to focus preferences window:', error)
    }
    return
  }
  try {
    await AppWindow.create('preferences', {
      ...preferencesWindowOptions,
      url: `/?window=preferences&page=${page}`,
    })
  } catch (error) {
    console.error('Failed to open preferences window:', error)
    onOpenFailed()
  }
}
