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

// The page on white paper is at most this wide (CSS pixels at 100 %).
export const kPageMaxWidth = 720

export interface PageFrame {
  pageWidth: number
  frameWidth: number | null
  frameHeight: number
}

// The page and the frame around it at a zoom, from the scroll area's content
// width and the page's height as laid out (a scale leaves both unchanged).
// The page keeps the width it has at 100 %, so zooming scales its text and
// never reflows it; the frame takes the scaled height, and the scaled width
// where that is wider than the scroll area (null: the area's own width), so
// the scroll area reaches all of the scaled page and no further.
export function pageFrame(available: number, pageHeight: number, zoom: number): PageFrame {
  const scale = zoom / 100
  const pageWidth = Math.max(0, Math.min(kPageMaxWidth, Math.floor(available)))
  const scaledWidth = pageWidth * scale
  return {
    pageWidth,
    frameWidth: scaledWidth > available ? Math.ceil(scaledWidth) : null,
    frameHeight: Math.ceil(pageHeight * scale),
  }
}
