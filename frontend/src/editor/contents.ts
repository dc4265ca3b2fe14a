// The table of contents as the editor keeps it: sorted by page, then block
// order, at most one entry per block, levels 1 to 3.
import type { InjectionKey, Ref } from 'vue'

export interface ContentsEntry {
  pageIndex: number
  blockOrder: number
  blockId: string
  level: number
}

export interface Position {
  pageIndex: number
  blockOrder: number
}

export const kMinLevel = 1
export const kMaxLevel = 3

export function compareEntries(a: Position, b: Position): number {
  return a.pageIndex - b.pageIndex || a.blockOrder - b.blockOrder
}

export function sortEntries<T extends Position>(entries: T[]): void {
  entries.sort(compareEntries)
}

export function findEntry<T extends ContentsEntry>(
  entries: T[],
  pageIndex: number,
  blockId: string,
): T | undefined {
  return entries.find((entry) => entry.pageIndex === pageIndex && entry.blockId === blockId)
}

export function changedLevel(level: number, by: number): number {
  return Math.min(kMaxLevel, Math.max(kMinLevel, level + by))
}

// The index of the entry the reader is in, handed to each contents row: a
// row that is marked or unmarked draws itself again, not the whole list.
export const kHighlightedEntry: InjectionKey<Ref<number>> = Symbol('highlighted contents entry')

// The entry the reader is in: the last one not after the current position.
export function highlightedIndex(entries: Position[], position: Position | null): number {
  if (!position) return -1
  let found = -1
  entries.forEach((entry, index) => {
    if (compareEntries(entry, position) <= 0) found = index
  })
  return found
}

// The characters no document of an EPUB can hold, as the back end leaves them
// out of a heading that opens a chapter: control characters but tab, line
// feed and carriage return, and U+FFFE and U+FFFF. A paragraph's text may
// hold them (an OCR reply does), and the settings save refuses a contents
// title that does.
const kUnstorable = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g
// Half of a surrogate pair alone is no character: the back end reads it as U+FFFD.
const kLoneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g

// A contents entry's title from any text: what an EPUB cannot store left
// out, then trimmed. Empty when nothing is left.
export function contentsTitle(text: string): string {
  return text.replace(kUnstorable, '').replace(kLoneSurrogate, '\uFFFD').trim()
}

// Every run of white space one blank, trimmed: the title of an entry made
// from a paragraph.
export function entryTitle(text: string): string {
  return contentsTitle(text.replace(kUnstorable, '').replace(/\s+/g, ' '))
}

// The rows of a list of equal rows that a scrolled view shows, with `spare`
// rows more on each side so that a short scroll or a Tab to the next row
// finds it drawn: [first, end) of `count`. `offset` is where the list starts
// in the scrolled content, `scrollTop` and `height` the view's.
export function visibleRows(
  count: number,
  rowHeight: number,
  scrollTop: number,
  height: number,
  offset: number,
  spare: number,
): { first: number; end: number } {
  if (count === 0 || rowHeight <= 0) return { first: 0, end: 0 }
  const top = scrollTop - offset
  const first = Math.max(0, Math.min(count, Math.floor(top / rowHeight) - spare))
  const end = Math.max(first, Math.min(count, Math.ceil((top + height) / rowHeight) + spare))
  return { first, end }
}
