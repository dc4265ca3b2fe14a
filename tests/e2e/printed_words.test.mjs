// Words a real manual prints in angle brackets (massif.out.<pid>,
// <stdlib.h>) through the Convert page, with the stand-in OCR answering from
// the PDF's text layer: the editor shows them as printed, after paging away
// and back too, and so does the exported book. The printed words come from
// the PDF itself (pdftotext), not from the rule that decides on markup.
//
// NIMBREL_PRINTED_WORDS_PAGES=FIRST-LAST runs the same on another stretch of
// the manual, every page turned (a whole-manual run takes a while).
import assert from 'node:assert/strict'
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import {
  collapseSpace as collapse,
  dataDirOf,
  exportAndReadBook,
  runTool,
  shownText,
  turnEditorPage,
  unpackValgrindManual,
  withBookInEditor,
} from './harness.mjs'

const [kFirst, kLast] = (process.env.NIMBREL_PRINTED_WORDS_PAGES ?? '163-165').split('-').map(Number)
// The page on the massif tool's output file, in the default stretch.
const kMassifPage = 164

// Tags the OCR clean-up takes out of the text before anything shows it.
const kCleanedUp = /^<\/?(p|div|span|strong|b|em|i|br ?\/?|article|section|header|footer|nav)>$/

// Words in angle brackets as the PDF prints them on `page`.
async function printedWords(pdf, page) {
  const { output } = await runTool('pdftotext', ['-f', String(page), '-l', String(page), pdf, '-'])
  return {
    text: output.replace(/\s+/g, ' ').trim(),
    words: [...new Set(output.match(/<[^<>\s]{1,60}>/g) ?? [])].filter((w) => !kCleanedUp.test(w)),
  }
}

// Elements in the page whose names no page markup has: words the browser
// took for tags.
function strayElements(editor) {
  return editor.evaluate(() => {
    const known = new Set(
      ('a abbr b bdi bdo blockquote br caption cite code col colgroup dd del dfn div dl dt em ' +
        'figcaption figure h1 h2 h3 h4 h5 h6 hr i img ins kbd li mark ol p pre q s samp small ' +
        'span strong sub sup table tbody td tfoot th thead time tr u ul var wbr section').split(' '),
    )
    const found = []
    for (const content of document.querySelectorAll('.preview-block-content')) {
      for (const element of content.querySelectorAll('*')) {
        if (!known.has(element.localName)) found.push(element.localName)
      }
    }
    return found
  })
}

// Scrolls the page until `words` stand in view, a few lines below its top.
function showWords(editor, words) {
  return editor.evaluate((wanted) => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT)
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(wanted)
      if (at < 0 || !node.parentElement?.closest('.preview-block-content')) continue
      const range = document.createRange()
      range.setStart(node, at)
      range.setEnd(node, at + wanted.length)
      let box = node.parentElement
      while (box && !(box.scrollHeight > box.clientHeight && getComputedStyle(box).overflowY !== 'visible'))
        box = box.parentElement
      if (box) box.scrollTop += range.getBoundingClientRect().top - box.getBoundingClientRect().top - 120
      return
    }
  }, words)
}

const artifacts = process.env.NIMBREL_E2E_ARTIFACTS ?? '/tmp'

test('a manual\'s words in angle brackets read as printed in the editor and the book', async () => {
  const pdf = await unpackValgrindManual('nimbrel-printed-')
  const count = kLast - kFirst + 1
  const printed = []
  for (let page = kFirst; page <= kLast; page++) printed.push(await printedWords(pdf, page))

  // The stand-in OCR answers as the service does: the brackets as printed.
  const conversion = {
    pdf,
    pagesText: '397 pages',
    from: kFirst,
    to: kLast,
    ocr: { bare_angle_brackets: true },
    timeoutMs: 90_000 + count * 5_000,
  }
  await withBookInEditor(conversion, async ({ app, home, editor, exportDir }) => {
    await editor.locator('.preview-block-content').first().waitFor()
    const missing = []
    const next = editor.getByRole('button', { name: 'Next page' })
    const previous = editor.getByRole('button', { name: 'Previous page' })
    const turnTo = (button, number) => turnEditorPage(editor, button, number)
    const checkPage = async (index, when) => {
      const text = collapse(await shownText(editor))
      for (const word of printed[index].words) {
        if (!text.includes(word)) missing.push(`${when}: page ${kFirst + index} lacks ${word}`)
      }
      const stray = await strayElements(editor)
      if (stray.length) missing.push(`${when}: page ${kFirst + index} holds elements ${stray.join(' ')}`)
      return text
    }

    // Every page turned, forward: what each prints in angle brackets is shown.
    await checkPage(0, 'first view')
    for (let index = 1; index < count; index++) {
      await turnTo(next, index + 1)
      await checkPage(index, 'first view')
    }
    // And back: every page was saved by the window on the way, and reads the same.
    for (let index = count - 2; index >= 0; index--) {
      await turnTo(previous, index + 1)
      await checkPage(index, 'after paging back')
    }

    if (kFirst <= kMassifPage && kMassifPage <= kLast) {
      const index = kMassifPage - kFirst
      if (index !== 0) {
        for (let at = 1; at <= index; at++) await turnTo(next, at + 1)
      }
      const sentence = 'By default, this file is called massif.out.<pid>, where <pid> is the process ID'
      assert.ok(printed[index].text.includes(sentence), printed[index].text)
      await mkdir(artifacts, { recursive: true })
      for (const zoom of ['50%', '100%', '200%']) {
        await editor.getByRole('combobox', { name: 'Page zoom scale' }).selectOption({ label: zoom })
        await showWords(editor, 'massif.out.<pid>')
        await editor.waitForTimeout(300)
        assert.ok(collapse(await shownText(editor)).includes(sentence), `at ${zoom}`)
        await editor.screenshot({ path: join(artifacts, `printed-words-${zoom.replace('%', '')}.png`) })
      }
      await editor.getByRole('combobox', { name: 'Page zoom scale' }).selectOption({ label: '100%' })
      // Away and back once more, then the book.
      await turnTo(next, index + 2)
      await turnTo(previous, index + 1)
      assert.ok(collapse(await shownText(editor)).includes(sentence))
    }
    assert.deepEqual(missing, [])
    if (kFirst <= kMassifPage && kMassifPage <= kLast) {
      // What the window saved on its way holds the words as text, not as elements.
      const sessions = join(dataDirOf(home), 'preview_sessions')
      const [id] = await readdir(sessions)
      const stored = await readFile(
        join(sessions, id, 'pages', `page_${String(kMassifPage - kFirst).padStart(5, '0')}.json`),
        'utf8',
      )
      const html = JSON.parse(stored).blocks.map((b) => b.preview_html + b.export_html).join('\n')
      assert.match(html, /massif\.out\.&lt;pid&gt;, where &lt;pid&gt; is/)
      assert.doesNotMatch(html, /<pid>/)
    }

    const book = await exportAndReadBook(app, editor, join(exportDir, 'valgrind_manual.epub'))
    assert.equal(book.check.code, 0, book.check.output)
    assert.match(book.check.output, /No errors or warnings detected/)
    const bookText = book.text
    const lost = []
    for (let index = 0; index < count; index++) {
      for (const word of printed[index].words) {
        if (!bookText.includes(word)) lost.push(`page ${kFirst + index}: ${word}`)
      }
    }
    await writeFile(join(artifacts, 'printed-words-report.json'), JSON.stringify({ kFirst, kLast, lost }, null, 1))
    assert.deepEqual(lost, [])
    if (kFirst <= kMassifPage && kMassifPage <= kLast) {
      assert.ok(bookText.includes('massif.out.<pid>, where <pid> is'), 'the massif sentence in the book')
    }
  })
})
