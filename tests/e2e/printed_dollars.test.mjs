// Dollars a real manual prints in its prose ($DEBUGINFOD_PROGRESS and
// $DEBUGINFOD_VERBOSE on one line) through the Convert page, with the
// stand-in OCR answering from the PDF's text layer and escaping each dollar
// as the service does: the editor shows them as printed, after paging away
// and back too, and so does the exported book. The printed lines come from
// the PDF itself (pdftotext).
import assert from 'node:assert/strict'
import { join } from 'node:path'
import { test } from 'node:test'
import {
  collapseSpace as collapse,
  exportAndReadBook,
  runTool,
  shownText,
  turnEditorPage,
  unpackValgrindManual,
  withBookInEditor,
} from './harness.mjs'

// The page on debuginfod, and the next one to page to and back from.
const kFirst = 21
const kLast = 22

// The lines of `page` that print two dollars or more, as the PDF prints them.
async function linesWithDollars(pdf, page) {
  const { output } = await runTool('pdftotext', ['-f', String(page), '-l', String(page), pdf, '-'])
  return output
    .split('\n')
    .map(collapse)
    .filter((line) => (line.match(/\$/g) ?? []).length >= 2)
}

test('a manual\'s dollars in prose read as printed in the editor and the book', async () => {
  const pdf = await unpackValgrindManual('nimbrel-dollars-')
  const printed = await linesWithDollars(pdf, kFirst)
  assert.ok(
    printed.some((line) => line.includes('$DEBUGINFOD_PROGRESS and $DEBUGINFOD_VERBOSE.')),
    printed.join('\n'),
  )

  const conversion = { pdf, pagesText: '397 pages', from: kFirst, to: kLast, timeoutMs: 120_000 }
  await withBookInEditor(conversion, async ({ app, editor, exportDir }) => {
    await editor.locator('.preview-block-content').first().waitFor()
    const expectPrinted = async (when) => {
      const text = collapse(await shownText(editor))
      for (const line of printed) assert.ok(text.includes(line), `${when}: ${line}\n${text}`)
      // No dollar became a formula's picture.
      assert.equal(await editor.locator('.preview-block-content img.math-inline').count(), 0, when)
    }
    await expectPrinted('first view')
    await turnEditorPage(editor, editor.getByRole('button', { name: 'Next page' }), 2)
    await turnEditorPage(editor, editor.getByRole('button', { name: 'Previous page' }), 1)
    await expectPrinted('after paging back')

    const book = await exportAndReadBook(app, editor, join(exportDir, 'valgrind_manual.epub'))
    assert.equal(book.check.code, 0, book.check.output)
    assert.doesNotMatch(book.chapters, /math_images\//)
    for (const line of printed) assert.ok(book.text.includes(line), `the book lacks ${line}`)
  })
})
