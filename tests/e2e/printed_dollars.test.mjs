// Dollars a real manual prints in its prose ($DEBUGINFOD_PROGRESS and
// $DEBUGINFOD_VERBOSE on one line) through the Convert page, with the
// stand-in OCR answering from the PDF's text layer and escaping each dollar
// as the service does: the editor shows them as printed, after paging away
// and back too, and so does the exported book. The printed lines come from
// the PDF itself (pdftotext).
import assert from 'node:assert/strict'
import { mkdtemp } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { test } from 'node:test'
import {
  convertIntoEditor,
  eventually,
  homeWithLandingRoot,
  launchApp,
  openEpub,
  pageReady,
  runTool,
  sendBooksToOwnFolder,
  startFakeServices,
  waitForWindows,
} from './harness.mjs'

const kManualGz = '/usr/share/doc/valgrind/valgrind_manual.pdf.gz'
// The page on debuginfod, and the next one to page to and back from.
const kFirst = 21
const kLast = 22

const collapse = (text) => text.replace(/\s+/g, ' ').trim()

// The lines of `page` that print two dollars or more, as the PDF prints them.
async function linesWithDollars(pdf, page) {
  const { output } = await runTool('pdftotext', ['-f', String(page), '-l', String(page), pdf, '-'])
  return output
    .split('\n')
    .map(collapse)
    .filter((line) => (line.match(/\$/g) ?? []).length >= 2)
}

function shownText(editor) {
  return editor.evaluate(() =>
    [...document.querySelectorAll('.preview-block-content')].map((e) => e.innerText).join('\n'),
  )
}

test('a manual\'s dollars in prose read as printed in the editor and the book', async () => {
  const work = await mkdtemp(join(tmpdir(), 'nimbrel-dollars-'))
  const pdf = join(work, 'valgrind_manual.pdf')
  const unpacked = await runTool('sh', ['-c', 'gzip -dc "$0" > "$1"', kManualGz, pdf])
  assert.equal(unpacked.code, 0, unpacked.output)
  const printed = await linesWithDollars(pdf, kFirst)
  assert.ok(
    printed.some((line) => line.includes('$DEBUGINFOD_PROGRESS and $DEBUGINFOD_VERBOSE.')),
    printed.join('\n'),
  )

  const fake = await startFakeServices({ ocr: {} })
  const home = await homeWithLandingRoot(fake.root)
  const exportDir = await sendBooksToOwnFolder(home)
  const app = await launchApp({ home })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const editor = await convertIntoEditor(app, main, pdf, '397 pages', kFirst, kLast, 120_000)
    await editor.locator('.preview-block-content').first().waitFor()
    const pageBox = editor.getByRole('spinbutton', { name: 'Page number' })
    const turnTo = async (name, number) => {
      await editor.getByRole('button', { name }).click()
      await eventually(async () => Number(await pageBox.inputValue()), number, 15_000)
      await eventually(async () => (await editor.locator('.preview-page-loading').count()) === 0, true, 15_000)
    }
    const expectPrinted = async (when) => {
      const text = collapse(await shownText(editor))
      for (const line of printed) assert.ok(text.includes(line), `${when}: ${line}\n${text}`)
      // No dollar became a formula's picture.
      assert.equal(await editor.locator('.preview-block-content img.math-inline').count(), 0, when)
    }
    await expectPrinted('first view')
    await turnTo('Next page', 2)
    await turnTo('Previous page', 1)
    await expectPrinted('after paging back')

    await editor.getByRole('button', { name: 'Export EPUB' }).click()
    await waitForWindows(app.display, (w) => w.every((x) => x.name !== 'Nimbrel Editor'), 120_000)
    const { check, names, entry } = await openEpub(join(exportDir, 'valgrind_manual.epub'))
    assert.equal(check.code, 0, check.output)
    const chapters = (await Promise.all(names.filter((n) => /chapter_\d{3}\.xhtml$/.test(n)).map(entry))).join('\n')
    assert.doesNotMatch(chapters, /math_images\//)
    const bookText = collapse(
      chapters
        .replace(/<[^>]*>/g, '')
        .replaceAll('&lt;', '<')
        .replaceAll('&gt;', '>')
        .replaceAll('&#160;', ' ')
        .replaceAll('&amp;', '&'),
    )
    for (const line of printed) assert.ok(bookText.includes(line), `the book lacks ${line}`)
  } finally {
    await app.close()
    await fake.stop()
  }
})
