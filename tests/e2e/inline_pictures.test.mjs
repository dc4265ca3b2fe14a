// A book whose OCR text carries pictures inline, as data: URLs in a tag and in
// the markdown form, beside one whose data does not decode: converted through
// the Convert page against the stand-in services, paged through, saved,
// closed, reopened and exported in the real editor window.
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import {
  eventually,
  openEpub,
  pageReady,
  pressCloseButton,
  viewableWindows,
  waitForWindows,
  withBookInEditor,
} from './harness.mjs'
import { rgbPng } from './png.mjs'

const kManual = '/usr/share/doc/libtasn1-doc/libtasn1.pdf'

// 120 by 60 pixels: red over blue, and green.
const kRedBlue = rgbPng(120, 60, (y) => Buffer.from(Array(120).fill(y < 30 ? [220, 30, 30] : [30, 30, 220]).flat()))
const kGreen = rgbPng(120, 60, () => Buffer.from(Array(120).fill([30, 180, 60]).flat()))

// Added to the OCR text of the book's second page.
const kOcrMarkdown = `

A figure in a tag: <img src="data:image/png;base64,${kRedBlue.toString('base64')}" alt="Red over blue">

![Green field](data:image/png;base64,${kGreen.toString('base64')})

![Broken chart](data:image/png;base64,AAAAnotapicture)
`

// The pictures of the page as shown, whether they loaded, and the page's text.
function shownPictures(page) {
  return page.evaluate(() => ({
    pictures: [...document.querySelectorAll('.preview-block-content img')].map((img) => ({
      alt: img.getAttribute('alt'),
      inlined: img.getAttribute('src').startsWith('data:image/png;base64,'),
      stored: img.getAttribute('data-export-src'),
      width: img.naturalWidth,
    })),
    text: [...document.querySelectorAll('.preview-block-content')].map((e) => e.textContent).join('\n'),
  }))
}

const artifacts = process.env.NIMBREL_E2E_ARTIFACTS ?? '/tmp'

test('pictures inlined in the OCR text page through, save, reopen and reach the book', async () => {
  const conversion = {
    pdf: kManual,
    pagesText: '36 pages',
    from: 1,
    to: 4,
    ocr: { append_markdown: kOcrMarkdown, append_to_page: 1 },
  }
  await withBookInEditor(conversion, async ({ app, main, editor, exportDir }) => {
    const next = editor.getByRole('button', { name: 'Next page' })
    const previous = editor.getByRole('button', { name: 'Previous page' })
    const pageBox = editor.getByRole('spinbutton', { name: 'Page number' })
    const shown = async () => Number(await pageBox.inputValue())

    // Every turn saves the page it leaves, the one with the pictures too.
    for (const [button, number] of [[next, 2], [next, 3], [next, 4], [previous, 3], [previous, 2]]) {
      await button.click()
      await eventually(shown, number, 10_000)
      assert.equal(await editor.getByRole('alert').count(), 0)
    }
    const expectPictures = async (where) => {
      await eventually(async () => (await shownPictures(where)).pictures.every((p) => p.width === 120), true, 10_000)
      const { pictures, text } = await shownPictures(where)
      assert.deepEqual(
        pictures.filter((p) => p.stored?.startsWith('images/') && p.stored.includes('-inline-')).map((p) => p.alt),
        ['Red over blue', 'Green field'],
      )
      assert.ok(pictures.every((p) => p.inlined))
      assert.ok(text.includes('Broken chart'), text)
    }
    await expectPictures(editor)
    await mkdir(artifacts, { recursive: true })
    await editor.screenshot({ path: join(artifacts, 'inline-pictures.png') })

    await editor.getByRole('button', { name: 'Save' }).click()
    await editor.locator('.preview-draft-saved', { hasText: 'Saved' }).waitFor()
    assert.equal(await editor.getByRole('alert').count(), 0)

    // Close, reopen from the Library: the pictures are still there.
    const frame = (await viewableWindows(app.display)).find((x) => x.name === 'Nimbrel Editor')
    await pressCloseButton(app.display, frame.id)
    await waitForWindows(app.display, (w) => w.every((x) => x.name !== 'Nimbrel Editor'))
    await main.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Library' }).click()
    await main.locator('.history-row').first().getByRole('button', { name: 'Edit' }).click()
    editor = await app.page('preview')
    await pageReady(editor)
    await editor.getByText('of 4').waitFor()
    await editor.getByRole('button', { name: 'Next page' }).click()
    await eventually(async () => Number(await editor.getByRole('spinbutton', { name: 'Page number' }).inputValue()), 2, 10_000)
    await expectPictures(editor)

    await editor.getByRole('button', { name: 'Export EPUB' }).click()
    await waitForWindows(app.display, (w) => w.every((x) => x.name !== 'Nimbrel Editor'), 60_000)
    const { check, names, entry } = await openEpub(join(exportDir, 'libtasn1.epub'))
    assert.equal(check.code, 0, check.output)
    assert.match(check.output, /No errors or warnings detected/)
    const pictures = names.filter((n) => /-inline-\d+\.png$/.test(n))
    assert.equal(pictures.length, 2, names.join('\n'))
    const chapters = (await Promise.all(names.filter((n) => /chapter_\d{3}\.xhtml$/.test(n)).map(entry))).join('\n')
    for (const picture of pictures) {
      const file = picture.slice(picture.lastIndexOf('/') + 1)
      assert.ok(chapters.includes(file), `${file} is not shown`)
    }
    assert.ok(!chapters.includes('data:image/'))
    assert.ok(chapters.includes('Broken chart'))
  })
})
