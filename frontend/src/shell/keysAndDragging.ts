// Every window: no reload or view-source keys, no dragging out of the page.

export function isBlockedKey(event: KeyboardEvent): boolean {
  if (event.key === 'F5') return true
  // Exact letters: with Shift held the key is "R" or "U", which pass.
  return (event.ctrlKey || event.metaKey) && (event.key === 'r' || event.key === 'u')
}

export function installKeyAndDragGuards(root: HTMLElement): void {
  document.addEventListener(
    'keydown',
    (event) => {
      if (isBlockedKey(event)) {
        event.preventDefault()
        event.stopPropagation()
      }
    },
    true,
  )
  root.addEventListener('dragstart', (event) => event.preventDefault())
}
