// The Library screen's list rules: ten rows to a page, and loads counted by
// generation so that only the newest load may change what the screen shows.
// Kept free of Vue so the rules run anywhere; the root component hands in
// its reactive state.
import type { PdfHistoryItem } from '../api/types'

export const kPageSize = 10

export interface LibraryState {
  items: PdfHistoryItem[]
  currentPage: number
  loading: boolean
  errorMessage: string
  loadGeneration: number
}

export function initialLibraryState(): LibraryState {
  return { items: [], currentPage: 1, loading: false, errorMessage: '', loadGeneration: 0 }
}

// An empty list still has one page.
export function pageCount(itemCount: number): number {
  return Math.max(1, Math.ceil(itemCount / kPageSize))
}

export function visibleItems<T>(items: T[], currentPage: number): T[] {
  return items.slice((currentPage - 1) * kPageSize, currentPage * kPageSize)
}

// The page a "Previous" or "Next" leads to, or null when the request is ignored.
export function pageTarget(target: number, currentPage: number, count: number): number | null {
  if (!Number.isInteger(target) || target < 1 || target > count || target === currentPage) return null
  return target
}

// "Mar 4, 2025 · Book.epub": the creation date in the given locale (the web
// view's own when none is given), then the file name when there is one.
export function dateLine(createdAt: number, filename?: string, locale?: string): string {
  const date = new Date(createdAt * 1000).toLocaleDateString(locale, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
  })
  return filename ? `${date} · ${filename}` : date
}

export interface LibraryLoader {
  load(): Promise<void>
}

export function createLibraryLoader(
  state: LibraryState,
  fetchItems: () => Promise<PdfHistoryItem[]>,
): LibraryLoader {
  return {
    async load() {
      const generation = ++state.loadGeneration
      state.loading = true
      state.errorMessage = ''
      try {
        const items = await fetchItems()
        if (state.loadGeneration !== generation) return
        state.items = items
        // A reload keeps the user's page unless it no longer exists.
        state.currentPage = Math.min(state.currentPage, pageCount(items.length))
      } catch (error) {
        if (state.loadGeneration !== generation) return
        console.warn('Failed to load history:', error)
        state.errorMessage = 'Could not load library'
      } finally {
        if (state.loadGeneration === generation) state.loading = false
      }
    },
  }
}
