// The vendor's notices: which one the card may show, and the body cleaned
// down to a few harmless tags before it enters the page.

export const kLastNoticeVersionKey = 'nimbrel:last-app-notification-version'

// The stored text counts only as a whole number above 0; anything else is 0.
export function storedNoticeVersion(text: string | null | undefined): number {
  const value = Number(text ?? '')
  return Number.isSafeInteger(value) && value > 0 ? value : 0
}

// A version past 2^53 - 1 cannot be compared or stored exactly: never shown.
export function isNewerNotice(version: unknown, stored: number): version is number {
  return typeof version === 'number' && Number.isSafeInteger(version) && version > stored
}

const kSafeSchemes = new Set(['https:', 'mailto:'])

// The normalised link when it is an absolute https: or mailto: URL; nothing otherwise.
export function toSafeLinkUrl(href: string | null | undefined): string | undefined {
  if (typeof href !== 'string') return undefined
  let url: URL
  try {
    url = new URL(href)
  } catch {
    return undefined
  }
  return kSafeSchemes.has(url.protocol) ? url.href : undefined
}

const kDroppedTags = new Set(['EMBED', 'FORM', 'IFRAME', 'MATH', 'OBJECT', 'SCRIPT', 'STYLE', 'SVG'])
const kKeptTags = new Set(['A', 'BR', 'CODE', 'EM', 'LI', 'OL', 'P', 'STRONG', 'UL'])

function unwrap(element: Element): void {
  element.replaceWith(...Array.from(element.childNodes))
}

export function sanitizeNoticeHtml(html: string | null | undefined): string {
  const doc = new DOMParser().parseFromString(html ?? '', 'text/html')
  // The list is made before any change; elements inside a dropped one go with it.
  for (const element of Array.from(doc.body.querySelectorAll('*'))) {
    const tag = element.tagName.toUpperCase()
    if (kDroppedTags.has(tag)) {
      element.remove()
      continue
    }
    if (!kKeptTags.has(tag)) {
      unwrap(element)
      continue
    }
    const href = tag === 'A' ? toSafeLinkUrl(element.getAttribute('href')) : undefined
    if (tag === 'A' && href === undefined) {
      unwrap(element)
      continue
    }
    for (const name of element.getAttributeNames()) element.removeAttribute(name)
    if (href !== undefined) element.setAttribute('href', href)
  }
  return doc.body.innerHTML
}
