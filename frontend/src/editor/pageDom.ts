// What the editor reads from and writes into the page as shown: the saved
// form of a block and the deletion marks on pictures and blocks.
export const kDeletedAttr = 'data-preview-deleted'
export const kLabelAttr = 'data-preview-deletion-label'
export const kImageIdAttr = 'data-preview-image-id'
export const kExportSrcAttr = 'data-export-src'
export const kRemovedOnExport = 'Removed on export'

export interface SavedBlockText {
  // As shown, pictures inlined, without the editor's selection marks.
  shownHtml: string
  previewHtml: string
  exportHtml: string
  plainText: string
}

const kKeptWhenBlank = 'img, table, svg'

// The copies that a save works on, and markup parsed ahead of showing it,
// live in a document without a window, where a picture loads nothing and no
// handler runs: in the page's own document each copy of a picture decoded its
// data URL again and, with its stored reference back in `src`, asked the
// application for a file that is not there.
let inert: Document | null = null
function inertDocument(): Document {
  inert ??= document.implementation.createHTMLDocument('')
  return inert
}

// A block's markup parsed as the page's own `innerHTML` would parse it, to be
// moved into the page later. Null for markup with a noscript element: a
// document without scripting reads its content as elements, the page reads it
// as text.
export function parsedMarkup(html: string): DocumentFragment | null {
  if (/<noscript/i.test(html)) return null
  const holder = inertDocument().createElement('div')
  holder.innerHTML = html
  const fragment = inertDocument().createDocumentFragment()
  fragment.append(...holder.childNodes)
  return fragment
}

// The block's content as the back end stores it: stored picture references
// back in `src` (never the inlined data), and for the book the markup without
// deleted parts, editor marks or emptied wrappers.
// `withShown` false leaves `shownHtml` empty.
export function savedBlockText(content: Element, withShown = true): SavedBlockText {
  const shown = inertDocument().importNode(content, true)
  shown.classList.remove('preview-block-highlight')
  // Removing a mark leaves `class=""` behind (also on the page as shown), which
  // the stored block did not have.
  for (const marked of shown.querySelectorAll('[class]')) {
    marked.classList.remove('preview-image-selected')
    if (marked.classList.length === 0) marked.removeAttribute('class')
  }
  const shownHtml = withShown ? shown.innerHTML : ''
  for (const img of shown.querySelectorAll(`img[${kExportSrcAttr}]`)) {
    const stored = img.getAttribute(kExportSrcAttr) ?? ''
    if (stored !== '') img.setAttribute('src', stored)
    img.removeAttribute(kExportSrcAttr)
  }
  const previewHtml = shown.innerHTML

  const book = shown.cloneNode(true) as Element
  for (const removed of book.querySelectorAll(`[${kDeletedAttr}], [${kLabelAttr}]`)) {
    removed.remove()
  }
  for (const picture of book.querySelectorAll(`[${kImageIdAttr}]`)) {
    picture.removeAttribute(kImageIdAttr)
    picture.removeAttribute('tabindex')
  }
  let removedAny = true
  while (removedAny) {
    removedAny = false
    for (const wrapper of book.querySelectorAll('p, figure, div')) {
      if ((wrapper.textContent ?? '').trim() === '' && !wrapper.querySelector(kKeptWhenBlank)) {
        wrapper.remove()
        removedAny = true
      }
    }
  }
  // The serialiser writes a no-break space as `&nbsp;`, which XHTML does not
  // declare: a book made from it would not parse.
  const exportHtml = book.innerHTML.replaceAll('&nbsp;', '&#160;')
  return { shownHtml, previewHtml, exportHtml, plainText: (book.textContent ?? '').trim() }
}

export function isPictureDeleted(picture: Element): boolean {
  return picture.hasAttribute(kDeletedAttr)
}

export function togglePicture(picture: Element, imageId: string): void {
  const root = picture.closest('.preview-block-content') ?? picture.parentElement
  if (isPictureDeleted(picture)) {
    picture.removeAttribute(kDeletedAttr)
    for (const label of root?.querySelectorAll(`[${kLabelAttr}]`) ?? []) {
      if (label.getAttribute(kLabelAttr) === imageId) label.remove()
    }
    return
  }
  picture.setAttribute(kDeletedAttr, 'image')
  const label = picture.ownerDocument.createElement('span')
  label.className = 'preview-image-deletion-label'
  label.setAttribute(kLabelAttr, imageId)
  label.textContent = kRemovedOnExport
  picture.after(label)
}

function blockWrapper(content: Element): Element | null {
  for (const child of content.children) {
    if (child.tagName === 'DIV' && child.getAttribute(kDeletedAttr) === 'block') return child
  }
  return null
}

export function isBlockDeleted(content: Element): boolean {
  return blockWrapper(content) !== null
}

export function setBlockDeleted(content: Element, deleted: boolean): void {
  const wrapper = blockWrapper(content)
  if (deleted && !wrapper) {
    const made = content.ownerDocument.createElement('div')
    made.setAttribute(kDeletedAttr, 'block')
    while (content.firstChild) made.appendChild(content.firstChild)
    content.appendChild(made)
  } else if (!deleted && wrapper) {
    wrapper.replaceWith(...wrapper.childNodes)
  }
}
