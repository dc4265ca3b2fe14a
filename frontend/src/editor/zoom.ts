// The page zoom: fixed steps, and beyond them steps of ten.
export const kZoomSteps = [50, 75, 85, 100, 125, 150, 200] as const
export const kZoomMax = 200
export const kZoomMin = 30

export function zoomIn(zoom: number): number {
  const step = kZoomSteps.find((value) => value > zoom)
  return step ?? Math.min(kZoomMax, zoom + 10)
}

export function zoomOut(zoom: number): number {
  const step = [...kZoomSteps].reverse().find((value) => value < zoom)
  return step ?? Math.max(kZoomMin, zoom - 10)
}

export const canZoomIn = (zoom: number) => zoom < kZoomMax
export const canZoomOut = (zoom: number) => zoom > kZoomMin

// The page-number box: a whole number from its leading digits ("2.5" is 2);
// null when it holds none or it lies outside 1 to `pageCount`.
export function pageFromText(text: string, pageCount: number): number | null {
  const digits = /^\s*(\d+)/.exec(text)
  if (!digits) return null
  const page = Number.parseInt(digits[1], 10)
  return page >= 1 && page <= pageCount ? page : null
}
