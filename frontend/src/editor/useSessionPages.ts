// The session's pages: the one on screen, the few kept beside it, what goes
// back to the back end when the reader leaves a page, and the turns between
// pages. Edits go back as the whole page, read from its markup as shown.
import { nextTick, ref, shallowRef, type Ref } from 'vue'
import { commands } from '../api/commands'
import type { PreviewPage, PreviewSessionSummary } from '../api/types'
import { copyPage, createPageCache, kPageCacheSize } from './pageCache'
import { createReadyMarkup } from './readyMarkup'
import { createRequestNumbers } from './requestNumbers'
import { pageFromText } from './zoom'
import type { Position } from './contents'
import { parsedMarkup, savedBlockText } from './pageDom'
import { errorOf } from './errorOf'

const kHighlightMillis = 1600

export interface SessionPagesOptions {
  sessionId: string
  session: Ref<PreviewSessionSummary | null>
  pageCount: Readonly<Ref<number>>
  errorText: Ref<string>
  busy: () => boolean
  // The shown page's parts: a block's section, and the markup inside it.
  blockSection: (blockId: string) => HTMLElement | undefined
  blockContent: (blockId: string) => HTMLElement | null
  // A page is about to be shown in place of this one.
  leaving: () => void
  // The new page's markup is in the document.
  drawn: () => void
}

// Runs once the browser has painted what is on screen now.
export function afterPaint(run: () => void) {
  requestAnimationFrame(() => window.setTimeout(run, 0))
}

export function useSessionPages(options: SessionPagesOptions) {
  const { sessionId, session, pageCount, errorText, busy, blockSection, blockContent } = options
  const currentIndex = ref(0)
  const currentPage = shallowRef<PreviewPage | null>(null)
  const pageNumberText = ref('')
  const position = ref<Position | null>(null)
  const loading = ref(true)
  const navigating = ref(false)
  const markup = createReadyMarkup(parsedMarkup)
  // Counts the page cache's changes, which Vue cannot see inside it.
  const cacheVersion = ref(0)
  const cache = createPageCache<PreviewPage>(kPageCacheSize, () => {
    cacheVersion.value += 1
    markup.prepare(cachedMarkup)
  })
  const requests = createRequestNumbers()
  // Whether an edit changed the shown page's markup since it was loaded.
  let pageEdited = false

  async function fetchPage(index: number): Promise<PreviewPage> {
    const cached = cache.get(index)
    if (cached) {
      cache.touch(index, currentIndex.value)
      return copyPage(cached)
    }
    const page = await commands.getPdfPreviewPage(sessionId, index)
    cache.put(index, copyPage(page), currentIndex.value)
    return page
  }

  function prefetch(index: number) {
    if (index < 0 || index >= pageCount.value || cache.has(index)) return
    commands.getPdfPreviewPage(sessionId, index).then(
      (page) => cache.put(index, page, currentIndex.value),
      () => {},
    )
  }

  // The markup of the cached pages that are not on screen: what a turn may show.
  function cachedMarkup(): Set<string> {
    const wanted = new Set<string>()
    for (const index of cache.order()) {
      if (index === currentIndex.value) continue
      for (const block of cache.get(index)?.blocks ?? []) wanted.add(block.previewHtml)
    }
    return wanted
  }

  // The printed page number of each page index: the shown page's and the
  // cached pages' own, else counted from the session's first page. Follows
  // the pages that come into the cache or leave it.
  function sourcePageNumbers(pageIndices: number[]): number[] {
    void cacheVersion.value
    const shown = currentPage.value
    const first = session.value?.firstSourcePage ?? 1
    return pageIndices.map((pageIndex) => {
      if (shown && shown.pageIndex === pageIndex) return shown.sourcePageNumber
      return cache.get(pageIndex)?.sourcePageNumber ?? first + pageIndex
    })
  }

  async function loadPage(index: number) {
    if (index < 0 || index >= pageCount.value) return
    const request = requests.next()
    loading.value = true
    errorText.value = ''
    options.leaving()
    try {
      // The back end reads a page on the window's own thread, which then draws
      // nothing: the loading state is drawn first, or a slow page would leave
      // the page shown before on screen until the new one is there. (Before
      // the first page the bars are on screen from the window's first frame.)
      if (currentPage.value && !cache.has(index)) await new Promise<void>((painted) => afterPaint(painted))
      const page = await fetchPage(index)
      if (!requests.isCurrent(request)) return
      currentIndex.value = index
      pageNumberText.value = String(index + 1)
      currentPage.value = page
      pageEdited = false
      const orders = page.blocks.map((block) => block.order)
      position.value = { pageIndex: index, blockOrder: orders.length ? Math.min(...orders) : 0 }
      await nextTick()
      options.drawn()
      // Only once the page is on screen: a neighbour's answer carries its
      // pictures, and taking it in before the first paint delayed the page.
      afterPaint(() => {
        prefetch(index - 1)
        prefetch(index + 1)
      })
    } catch (error) {
      if (requests.isCurrent(request)) errorText.value = errorOf(error)
    } finally {
      if (requests.isCurrent(request)) loading.value = false
    }
  }

  // The shown page's markup was changed by an edit.
  function markEdited() {
    pageEdited = true
  }

  // Sends the page as shown; the cache keeps it with its pictures inlined.
  async function saveCurrentPage() {
    const page = currentPage.value
    if (!page || !session.value) return
    const sent = copyPage(page)
    // Markup as shown, where edits changed it since the page was loaded; an
    // unedited page shows what it was loaded with, which spares writing its
    // pictures' data URLs out of the page again.
    const shown = new Map(page.blocks.map((block) => [block.id, block.previewHtml]))
    for (const block of sent.blocks) {
      const content = blockContent(block.id)
      if (!content) continue
      const saved = savedBlockText(content, pageEdited)
      if (pageEdited) shown.set(block.id, saved.shownHtml)
      block.previewHtml = saved.previewHtml
      block.exportHtml = saved.exportHtml
      block.plainText = saved.plainText
    }
    await commands.savePdfPreviewPage({ sessionId, page: sent })
    const kept = copyPage(sent)
    for (const block of kept.blocks) block.previewHtml = shown.get(block.id) ?? block.previewHtml
    cache.put(kept.pageIndex, kept, currentIndex.value)
  }

  async function navigateTo(index: number) {
    if (!session.value || busy() || index < 0 || index >= pageCount.value) return
    navigating.value = true
    try {
      await saveCurrentPage()
      await loadPage(index)
    } catch (error) {
      errorText.value = errorOf(error)
    } finally {
      navigating.value = false
    }
  }

  function goToTypedPage() {
    const page = pageFromText(pageNumberText.value, pageCount.value)
    if (page === null) {
      errorText.value = `Enter a page from 1 to ${session.value ? pageCount.value : 1}`
      return
    }
    void navigateTo(page - 1)
  }

  // Turns to the block's page and shows the block lit for a moment; false
  // when the turn did not happen.
  async function goToBlock(pageIndex: number, blockId: string): Promise<boolean> {
    await navigateTo(pageIndex)
    if (currentIndex.value !== pageIndex || busy() || errorText.value) return false
    await nextTick()
    const block = currentPage.value?.blocks.find((candidate) => candidate.id === blockId)
    if (block) position.value = { pageIndex, blockOrder: block.order }
    const section = blockSection(blockId)
    if (section) {
      section.scrollIntoView({ block: 'center', behavior: 'smooth' })
      section.classList.add('preview-block-highlight')
      window.setTimeout(() => section.classList.remove('preview-block-highlight'), kHighlightMillis)
    }
    return true
  }

  // The reader clicked into a block of the shown page.
  function placeAt(blockId: string) {
    const order = currentPage.value?.blocks.find((block) => block.id === blockId)?.order ?? 0
    position.value = { pageIndex: currentIndex.value, blockOrder: order }
  }

  return {
    currentIndex,
    currentPage,
    pageNumberText,
    position,
    loading,
    navigating,
    markup,
    fetchPage,
    sourcePageNumbers,
    loadPage,
    markEdited,
    saveCurrentPage,
    navigateTo,
    goToTypedPage,
    goToBlock,
    placeAt,
  }
}
