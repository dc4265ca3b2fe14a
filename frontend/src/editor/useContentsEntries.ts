// The book's contents entries: where each stands, which one the reader is
// in, their pages' printed numbers, and adding, moving and removing them.
// Each change goes back to the back end with the settings.
import { computed, provide, ref, type Ref } from 'vue'
import type { PreviewChapter, PreviewPage, PreviewSearchMatch } from '../api/types'
import {
  changedLevel,
  contentsTitle,
  findEntry,
  highlightedIndex,
  kHighlightedEntry,
  sortEntries,
  type Position,
} from './contents'
import { errorOf } from './errorOf'

export interface ContentsEntriesOptions {
  chapters: Ref<PreviewChapter[]>
  position: Ref<Position | null>
  currentIndex: Readonly<Ref<number>>
  errorText: Ref<string>
  transient: Ref<boolean>
  busy: () => boolean
  fetchPage: (index: number) => Promise<PreviewPage>
  sourcePageNumbers: (pageIndices: number[]) => number[]
  savePage: () => Promise<void>
  saveSettings: () => Promise<void>
  openBlock: (pageIndex: number, blockId: string) => Promise<void>
}

export function useContentsEntries(options: ContentsEntriesOptions) {
  const { chapters, position, errorText, transient, busy, saveSettings } = options
  const shown = ref(true)

  // Where each contents entry stands, as plain values: worked out again only
  // when the list changes, so that a page turn reads a thousand numbers and not
  // a thousand entries through Vue's reactivity.
  const entryPlaces = computed(() =>
    chapters.value.map((entry) => ({ pageIndex: entry.pageIndex, blockOrder: entry.blockOrder })),
  )

  const highlighted = computed(() => highlightedIndex(entryPlaces.value, position.value))
  provide(kHighlightedEntry, highlighted)

  // The source page of each contents entry, again whenever a page comes into
  // the cache or leaves it (a prefetched neighbour brings its true number).
  // While the numbers stay the same it is the same list, so that the panel does
  // not draw its rows again on every page turn and settings save (a long book
  // has a thousand entries).
  let lastEntryPages: number[] = []
  const entryPages = computed(() => {
    const pages = options.sourcePageNumbers(entryPlaces.value.map(({ pageIndex }) => pageIndex))
    const same =
      pages.length === lastEntryPages.length && pages.every((page, index) => page === lastEntryPages[index])
    if (!same) lastEntryPages = pages
    return lastEntryPages
  })

  function hasEntry(pageIndex: number, blockId: string): boolean {
    return findEntry(chapters.value, pageIndex, blockId) !== undefined
  }

  async function addEntry(pageIndex: number, blockId: string, title: string) {
    const text = contentsTitle(title)
    if (text === '' || findEntry(chapters.value, pageIndex, blockId)) return
    const page = await options.fetchPage(pageIndex)
    const block = page.blocks.find((candidate) => candidate.id === blockId)
    if (!block) throw new Error('Chapter target is no longer available')
    const entry: PreviewChapter = {
      blockOrder: block.order,
      id: crypto.randomUUID(),
      pageIndex,
      blockId,
      title: text,
      level: 1,
    }
    chapters.value.push(entry)
    sortEntries(chapters.value)
    try {
      await saveSettings()
      position.value = { pageIndex, blockOrder: block.order }
    } catch (error) {
      chapters.value = chapters.value.filter((candidate) => candidate.id !== entry.id)
      throw error
    }
  }

  // An entry at a block of the shown page, titled with the block's words.
  async function addBlock(blockId: string | null, text: string) {
    if (busy() || !blockId || text === '') return
    transient.value = true
    errorText.value = ''
    try {
      await options.savePage()
      await addEntry(options.currentIndex.value, blockId, text)
      shown.value = true
    } catch (error) {
      errorText.value = errorOf(error)
    } finally {
      transient.value = false
    }
  }

  async function addHit(hit: PreviewSearchMatch) {
    if (busy()) return
    if (findEntry(chapters.value, hit.pageIndex, hit.blockId)) {
      await options.openBlock(hit.pageIndex, hit.blockId)
      return
    }
    transient.value = true
    try {
      await addEntry(hit.pageIndex, hit.blockId, hit.line)
      shown.value = true
    } catch (error) {
      errorText.value = errorOf(error)
    } finally {
      transient.value = false
    }
  }

  async function changeEntry(id: string, change: 'promote' | 'demote' | 'remove') {
    if (change === 'remove') {
      chapters.value = chapters.value.filter((entry) => entry.id !== id)
    } else {
      const entry = chapters.value.find((candidate) => candidate.id === id)
      if (entry) entry.level = changedLevel(entry.level, change === 'promote' ? -1 : 1)
    }
    try {
      await saveSettings()
    } catch (error) {
      errorText.value = errorOf(error)
    }
  }

  return { shown, entryPages, hasEntry, addBlock, addHit, changeEntry }
}
