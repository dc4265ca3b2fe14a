// Where a captured formula's ink lies, and the limits a capture must keep.

export interface Region {
  left: number
  top: number
  width: number
  height: number
}

// Larger captures are refused before html2canvas allocates them: a canvas
// that big fails or exhausts the page's memory.
export const kMaxSide = 16384
export const kMaxPixels = 16 * 1024 * 1024

export function tooLarge(width: number, height: number): boolean {
  return width > kMaxSide || height > kMaxSide || width * height > kMaxPixels
}

// The region holding every ink pixel (alpha above 2 and some channel below
// 250), widened by `margin` within the canvas; null when there is no ink.
export function inkRegion(
  rgba: Uint8ClampedArray,
  width: number,
  height: number,
  margin: number,
): Region | null {
  let minX = width
  let minY = height
  let maxX = -1
  let maxY = -1
  for (let y = 0; y < height; y++) {
    let row = y * width * 4
    for (let x = 0; x < width; x++, row += 4) {
      if (rgba[row + 3] <= 2) continue
      if (rgba[row] >= 250 && rgba[row + 1] >= 250 && rgba[row + 2] >= 250) continue
      if (x < minX) minX = x
      if (x > maxX) maxX = x
      if (y < minY) minY = y
      if (y > maxY) maxY = y
    }
  }
  if (maxX < 0) return null
  const left = Math.max(0, minX - margin)
  const top = Math.max(0, minY - margin)
  const right = Math.min(width - 1, maxX + margin)
  const bottom = Math.min(height - 1, maxY + margin)
  return { left, top, width: right - left + 1, height: bottom - top + 1 }
}
