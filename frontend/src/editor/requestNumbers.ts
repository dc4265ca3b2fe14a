// Page loads overlap (a quick double click on "Next page"): each takes a
// number, and only the newest one may change the screen.
export interface RequestNumbers {
  next(): number
  isCurrent(request: number): boolean
}

export function createRequestNumbers(): RequestNumbers {
  let latest = 0
  return {
    next: () => ++latest,
    isCurrent: (request) => request === latest,
  }
}
