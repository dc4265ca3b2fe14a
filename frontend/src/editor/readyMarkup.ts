// The blocks of the cached pages, parsed while the reader reads: a turn to a
// cached page then moves the parsed blocks into the page instead of parsing
// its markup, whose pictures are inlined (a megabyte or more a page), on the
// turn itself.

export interface ReadyMarkup {
  // Puts `html` into `element`, parsed ahead when it was.
  show(element: Element, html: string): void
  // Parses, while the window is idle, the markup not parsed yet of what
  // `wanted` answers then, and forgets what it no longer holds.
  prepare(wanted: () => Set<string>): void
}

export interface IdleTime {
  timeRemaining(): number
}

// `parse` gives what parsing the markup as the page does gives, to be moved
// into it, or null for markup that is parsed only where it is shown.
export function createReadyMarkup(
  parse: (html: string) => DocumentFragment | null,
  whenIdle: (run: (idle: IdleTime) => void) => void = (run) => requestIdleCallback(run),
): ReadyMarkup {
  // Keyed by the markup itself: what is moved in is what parsing it gives.
  const ready = new Map<string, DocumentFragment | null>()
  let scheduled = false

  function step(wanted: () => Set<string>, idle: IdleTime) {
    const keep = wanted()
    for (const html of ready.keys()) if (!keep.has(html)) ready.delete(html)
    for (const html of keep) {
      if (ready.has(html)) continue
      if (idle.timeRemaining() <= 0) {
        whenIdle((next) => step(wanted, next))
        return
      }
      ready.set(html, parse(html))
    }
    scheduled = false
  }

  return {
    show(element, html) {
      const fragment = ready.get(html)
      if (fragment) {
        // Moved, not copied: it serves once.
        ready.delete(html)
        element.replaceChildren(fragment)
      } else {
        element.innerHTML = html
      }
    },
    prepare(wanted) {
      if (scheduled) return
      scheduled = true
      whenIdle((idle) => step(wanted, idle))
    },
  }
}
