// The book's title and author may hold 250 characters, counted as the back
// end counts them: code points. A field's own maxlength counts UTF-16 units,
// so an emoji or a letter of a historic script would count twice and a title
// the back end takes would be cut in the window.
export const kBookFieldLimit = 250

export function characterCount(text: string): number {
  let count = 0
  for (const _ of text) count += 1
  return count
}

export interface LimitedText {
  value: string
  // Where the caret stands in `value`, in UTF-16 units as a field counts it.
  caret: number
}

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff
const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff

// The field's text after an edit (typing, a paste, a drop, a composition
// ended), held to `limit` characters as maxlength holds it: what the edit
// added is cut from its end, just before the caret, and never a character
// that was there before (`before` is the count before the edit).
export function limitCharacters(value: string, caret: number, before: number, limit: number): LimitedText {
  const count = characterCount(value)
  const excess = Math.min(count - limit, count - before)
  if (excess <= 0) return { value, caret }
  let start = caret
  for (let cut = 0; cut < excess && start > 0; cut++) {
    const pair = start >= 2 && isLowSurrogate(value.charCodeAt(start - 1)) && isHighSurrogate(value.charCodeAt(start - 2))
    start -= pair ? 2 : 1
  }
  return { value: value.slice(0, start) + value.slice(caret), caret: start }
}

// Holds a field to the limit after an input event and answers its text;
// while a composition is under way the text is left to the input method.
export function limitedFieldText(event: Event, before: string, limit = kBookFieldLimit): string {
  const field = event.target as HTMLInputElement
  if ((event as InputEvent).isComposing) return before
  const caret = field.selectionEnd ?? field.value.length
  const kept = limitCharacters(field.value, caret, characterCount(before), limit)
  if (kept.value !== field.value) {
    field.value = kept.value
    field.setSelectionRange(kept.caret, kept.caret)
  }
  return kept.value
}
