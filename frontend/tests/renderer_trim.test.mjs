// The renderer page's trimming and size limits, run on the TypeScript source.
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { test } from 'node:test'
import ts from 'typescript'

const source = await readFile(new URL('../src/renderer/trim.ts', import.meta.url), 'utf8')
const { outputText } = ts.transpileModule(source, {
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2021 },
})
const { inkRegion, tooLarge } = await import(`data:text/javascript,${encodeURIComponent(outputText)}`)

// A w x h canvas with the given pixels set to [r, g, b, a].
function canvas(w, h, pixels) {
  const rgba = new Uint8ClampedArray(w * h * 4)
  for (const [x, y, colour] of pixels) rgba.set(colour, (y * w + x) * 4)
  return rgba
}

const black = [0, 0, 0, 255]

test('the ink region: ink pixels only, widened by the margin within the canvas', () => {
  const rows = [
    { what: 'no ink', pixels: [], expected: null },
    { what: 'nearly transparent is no ink', pixels: [[5, 5, [0, 0, 0, 2]]], expected: null },
    { what: 'near white is no ink', pixels: [[5, 5, [250, 250, 250, 255]]], expected: null },
    { what: 'one channel below 250 is ink', pixels: [[5, 5, [250, 249, 250, 3]]], expected: { left: 2, top: 2, width: 7, height: 7 } },
    { what: 'margin on every side', pixels: [[4, 5, black], [6, 7, black]], expected: { left: 1, top: 2, width: 9, height: 8 } },
    { what: 'ink at the edges gets no margin there', pixels: [[0, 0, black], [19, 9, black]], expected: { left: 0, top: 0, width: 20, height: 10 } },
    { what: 'ink near the right edge', pixels: [[18, 4, black]], expected: { left: 15, top: 1, width: 5, height: 7 } },
  ]
  for (const row of rows) {
    assert.deepEqual(inkRegion(canvas(20, 10, row.pixels), 20, 10, 3), row.expected, row.what)
  }
})

test('captures over 16384 px a side or 16 megapixels are too large', () => {
  const rows = [
    [16384, 1024, false],
    [16385, 1, true],
    [1, 16385, true],
    [4096, 4096, false],
    [4097, 4096, true],
  ]
  for (const [w, h, expected] of rows) assert.equal(tooLarge(w, h), expected, `${w}x${h}`)
})
