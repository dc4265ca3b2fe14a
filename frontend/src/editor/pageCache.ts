// The editor keeps the last few pages it showed or prefetched, so that
// paging back and forth does not ask the back end (which inlines every
// picture of a page on each read) again.
export const kPageCacheSize = 5

export interface PageCache<T> {
  get(index: number): T | undefined
  has(index: number): boolean
  // Stores the page and marks it most recent; `shown` is the page on screen,
  // which is never dropped.
  put(index: number, page: T, shown: number): void
  // Marks the page most recent and drops the oldest pages beyond the limit,
  // never the shown page nor the one being marked.
  touch(index: number, shown: number): void
  // Oldest first.
  order(): number[]
  clear(): void
}

// `changed` hears every page that comes into the cache or leaves it: what is
// shown from cached pages (the contents' source page numbers) follows it.
export function createPageCache<T>(limit = kPageCacheSize, changed: () => void = () => {}): PageCache<T> {
  const pages = new Map<number, T>()
  let recency: number[] = []

  function touch(index: number, shown: number) {
    recency = recency.filter((entry) => entry !== index)
    recency.push(index)
    while (recency.length > limit) {
      const victim = recency.find((entry) => entry !== shown && entry !== index)
      if (victim === undefined) break
      recency = recency.filter((entry) => entry !== victim)
      pages.delete(victim)
      changed()
    }
  }

  return {
    get: (index) => pages.get(index),
    has: (index) => pages.has(index),
    put(index, page, shown) {
      pages.set(index, page)
      changed()
      touch(index, shown)
    },
    touch(index, shown) {
      if (pages.has(index)) touch(index, shown)
    },
    order: () => [...recency],
    clear() {
      pages.clear()
      recency = []
      changed()
    },
  }
}

interface PageShape {
  blocks: object[]
}

// A copy of a page whose records can be changed without touching the
// original. Its strings are shared (they cannot change): a page's pictures
// arrive as data URLs of a megabyte or more, and copying those text by text
// on every turn cost the editor more than the back end's read.
export function copyPage<T extends PageShape>(page: T): T {
  return { ...page, blocks: page.blocks.map((block) => ({ ...block })) }
}
