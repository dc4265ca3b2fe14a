// The book editor over the real back end: sessions made in the test's home
// by nimbrel-cmd's session mode, the editor opened from the Library's "Edit"
// as a user opens it, and the session files read back from disk.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { rgbPng } from './png.mjs'
import {
  chooseThroughDialog,
  dataDirOf,
  eventually,
  homeWithLandingRoot,
  launchApp,
  nimbrelCmd,
  openEpub,
  pageReady,
  pressCloseButton,
  sendBooksToOwnFolder,
  startFakeServices,
  viewableWindows,
  waitForWindows,
} from './harness.mjs'

const kNbsp = '\u00a0'

// The smallest PNG of one colour: enough for a picture block.
function png(width, height, rgb) {
  const row = Buffer.from(Array.from({ length: width }, () => rgb).flat())
  return rgbPng(width, height, () => row)
}

// Eight pages: headings, paragraphs, pictures, a table and no-break spaces;
// "lighthouse" occurs on pages 1 and 5, in one paragraph each.
const kBook = [
  `# Harbour Light\n\nThe keeper climbed to the lighthouse at dusk.\n\nIt stood 40${kNbsp}m above the sea.`,
  `## Tides\n\n![A gull over the water](images/gull.png)\n\nThe tide turned slowly over the flats.`,
  `| Hour | Height |\n|------|--------|\n| 6    | 1${kNbsp}m    |\n| 12   | 3${kNbsp}m    |`,
  `## Storms\n\nWind came from the west for three days.\n\n![A dark sky](images/sky.png)`,
  `The lighthouse lamp was lit again on the fourth night.`,
  `## Boats\n\nSmall boats waited in the harbour.`,
  `Nets were mended on the quay.\n\nGulls watched from the roofs.`,
  `## Morning\n\nThe last page ends with the sunrise.`,
]

function bookMarkdown(sourcePages) {
  return kBook.map((page, i) => `<!--NIMBREL_PAGE:${sourcePages[i]}-->\n${page}\n`).join('\n')
}

// `sourcePages`: the PDF's page number of each page; `sky`: the picture of
// page 4.
async function makeSession(home, title, { sourcePages = kBook.map((_, i) => i + 1), sky = png(40, 30, [60, 60, 70]) } = {}) {
  const pictures = join(home, `pictures-${title}`)
  await mkdir(pictures, { recursive: true })
  await writeFile(join(pictures, 'gull.png'), png(40, 30, [40, 90, 160]))
  await writeFile(join(pictures, 'sky.png'), sky)
  const markdown = join(home, `${title}.md`)
  await writeFile(markdown, bookMarkdown(sourcePages))
  const made = await nimbrelCmd(home, '--make-session', {
    markdown,
    images: pictures,
    title,
    author: null,
    source_pdf_path: '/books/harbour.pdf',
    start_page: 1,
    end_page: 8,
  })
  assert.equal(made.code, 0, made.stderr)
  return JSON.parse(made.stdout)
}

// The last line nimbrel-cmd wrote to standard error: a command's error text.
const errorLine = (stderr) => stderr.trim().split('\n').at(-1)

// A real manual, and its asn1Parser usage as the OCR service gives a listing
// and a table: wider than the page at the window's size.
const kManual = '/usr/share/doc/libtasn1-doc/libtasn1.pdf'
const kManualListing = `

\`\`\`
Usage: asn1Parser [OPTION] FILE
Read FILE with ASN.1 definitions and generate
a C array that is used with libtasn1 functions.

Mandatory arguments to long options are mandatory for short options too.
  -c, --check           checks the syntax only
  -o, --output=FILE     output file
  -n, --name=NAME       array name
  -h, --help            display this help and exit
  -v, --version         output version information and exit
\`\`\`

| Option | Long form | What it does | Where it is described in the manual |
|--------|-----------|--------------|-------------------------------------|
| -c | --check | checks the syntax only | 3.1 Invoking asn1Parser |
| -o | --output=FILE | output file | 3.1 Invoking asn1Parser |
| -n | --name=NAME | array name | 3.1 Invoking asn1Parser |
| -h | --help | display this help and exit | 3.1 Invoking asn1Parser |
| -v | --version | output version information and exit | 3.1 Invoking asn1Parser |
`

let home
let fake
let exportDir
let app
let main
let sessionA
let sessionB
let sessionC
let sessionGaps
let unknownText
// The editor open on the first book, shared by the tests that follow it.
let editor = null

before(async () => {
  // The stand-in OCR service reads the real manual's pages.
  fake = await startFakeServices({ ocr: { images_per_page: 1, append_markdown: kManualListing } })
  home = await homeWithLandingRoot(fake.root)
  sessionA = await makeSession(home, 'Harbour')
  sessionB = await makeSession(home, 'Second')
  sessionC = await makeSession(home, 'Third')
  // Pages 5 to 9 of its PDF are not in the book, and page 4 holds a picture
  // of some 8 MB that the back end takes a while to read.
  sessionGaps = await makeSession(home, 'Gaps', {
    sourcePages: [1, 2, 3, 4, 10, 11, 12, 13],
    sky: rgbPng(1600, 1600, () => randomBytes(1600 * 3), { level: 0 }),
  })
  const unknown = await nimbrelCmd(home, 'get_pdf_preview_session', { sessionId: 'no-such-book' })
  unknownText = errorLine(unknown.stderr)
  // Books go to a folder of the test's own; nothing is revealed.
  exportDir = await sendBooksToOwnFolder(home)
  app = await launchApp({ home })
  main = await app.page('main')
  await pageReady(main)
})

after(async () => {
  await app?.close()
  await fake?.stop()
})

const sessionDir = (id) => join(dataDirOf(home), 'preview_sessions', id)
const manifest = async (id) => JSON.parse(await readFile(join(sessionDir(id), 'session.json'), 'utf8'))
const pageName = (index) => `page_${String(index).padStart(5, '0')}.json`
const pageFile = async (id, index) => JSON.parse(await readFile(join(sessionDir(id), 'pages', pageName(index)), 'utf8'))
const pause = (ms) => new Promise((r) => setTimeout(r, ms))

// The page file as stored: picture references as written, never inlined.
async function storedRefsOnly(id, index) {
  const page = await pageFile(id, index)
  for (const block of page.blocks) {
    for (const html of [block.preview_html, block.export_html]) {
      assert.doesNotMatch(html, /data-export-src|data:/, `${index} ${block.id}`)
    }
  }
  return page
}

const editorWindow = async () =>
  (await waitForWindows(app.display, (w) => w.some((x) => x.name === 'Nimbrel Editor'))).find(
    (x) => x.name === 'Nimbrel Editor',
  )
const editorGone = (timeoutMs) =>
  waitForWindows(app.display, (w) => w.every((x) => x.name !== 'Nimbrel Editor'), timeoutMs)

// An id without a Library row: the window as the shell's opener makes it.
async function openUnlisted(sessionId) {
  await main.evaluate(
    (id) =>
      window.__NIMBREL__.window.AppWindow.create('preview', {
        title: 'Nimbrel Editor',
        width: 1280,
        height: 820,
        url: `/?window=preview&session=${encodeURIComponent(id)}`,
      }),
    sessionId,
  )
  const page = await app.page('preview')
  await pageReady(page)
  return page
}

// As a user opens a book: "Edit" on its row in the Library.
async function editFromLibrary(title) {
  await main.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Library' }).click()
  await main.locator('.history-row', { hasText: title }).getByRole('button', { name: 'Edit' }).click()
}

async function openEditor(title) {
  await editFromLibrary(title)
  const page = await app.page('preview')
  await pageReady(page)
  await page.getByText('of 8').waitFor()
  return page
}

// The user's close: the close button of the editor's window.
async function pressClose() {
  await pressCloseButton(app.display, (await editorWindow()).id)
}

// Before a test opens another book: the open editor goes by its close button.
async function dropEditor() {
  if ((await viewableWindows(app.display)).some((x) => x.name === 'Nimbrel Editor')) await pressClose()
  await editorGone()
  editor = null
}

async function editorOnFirstBook() {
  editor ??= await openEditor('Harbour')
  return editor
}

const pageBox = (page) => page.getByRole('spinbutton', { name: 'Page number' })
const shownPage = async (page) => Number(await pageBox(page).inputValue())

async function goToPage(page, number) {
  await pageBox(page).fill(String(number))
  await pageBox(page).press('Enter')
  await eventually(() => shownPage(page), number)
}

async function toggleBlock(page, text, expectAfter) {
  await page.locator('section.preview-block', { hasText: text }).click()
  const tools = page.getByRole('toolbar', { name: 'Paragraph tools' })
  await tools.getByRole('button', { name: expectAfter === 'Restore' ? 'Delete' : 'Restore' }).click()
  await tools.getByRole('button', { name: expectAfter }).waitFor()
}

test('an unknown book shows "Could not open this book" with the back end\'s text and closes normally', async () => {
  const page = await openUnlisted('no-such-book')
  try {
    const fatal = page.getByRole('alert')
    await fatal.getByText('Could not open this book').waitFor()
    assert.equal(await fatal.locator('p').innerText(), unknownText)
    assert.notEqual(unknownText, '')
    // The editor's own policy stands beside the page's.
    const policies = await page.evaluate(() =>
      [...document.querySelectorAll('meta[http-equiv="Content-Security-Policy"]')].map((m) => m.content),
    )
    assert.equal(policies.length, 2)
    assert.match(policies[0], /frame-src 'none'/)
    assert.doesNotMatch(policies[0], /unsafe-inline'[^;]*;.*img-src|unsafe-eval/)
    // No close guard: the close button closes it at once.
    await pressClose()
    await editorGone()
  } finally {
    // The next test opens its own book.
    await dropEditor()
  }
})

test('the window, a second book only raised, and paging by buttons, ArrowRight and the page box', async () => {
  const id = sessionA.session_id
  const page = await editorOnFirstBook()
  const frame = await editorWindow()
  assert.deepEqual([frame.width, frame.height], [1280, 820])
  await page.locator('.preview-book-title', { hasText: 'Harbour' }).waitFor()
  await page.getByText('Press ← or → key').waitFor()

  // A second book only brings the open editor forward, on its own book.
  await editFromLibrary('Second')
  await eventually(() => page.evaluate(() => document.hasFocus()), true)
  assert.equal(app.pages().filter((p) => p.url().includes('window=preview')).length, 1)
  assert.equal(new URL(page.url()).searchParams.get('session'), id)
  await page.locator('.preview-book-title', { hasText: 'Harbour' }).waitFor()

  // Page 2's blocks as the page parses the back end's markup of them, before
  // any save has written them again.
  const tidesParsed = await page.evaluate(async (sessionId) => {
    const stored = await window.__NIMBREL__.core.invoke('get_pdf_preview_page', { sessionId, pageIndex: 1 })
    return stored.blocks.map((block) => {
      const parsed = document.createElement('div')
      parsed.innerHTML = block.preview_html
      return [block.id, parsed.innerHTML]
    })
  }, id)
  const tidesShown = () =>
    page.evaluate(
      (ids) => ids.map((blockId) => document.querySelector(`section[data-block-id="${blockId}"] > .preview-block-content`).innerHTML),
      tidesParsed.map(([blockId]) => blockId),
    )

  // Each turn saves the page left; its file keeps the references as stored,
  // and the page asks the application for none of them.
  const asked = []
  const record = (request) => asked.push(request.url())
  page.on('request', record)
  await page.getByRole('button', { name: 'Next page' }).click()
  await eventually(() => shownPage(page), 2)
  const picture = page.locator('img[data-preview-image-id]').first()
  await picture.waitFor()
  assert.match(await picture.getAttribute('src'), /^data:image\/png;base64,/)
  assert.deepEqual(await tidesShown(), tidesParsed.map(([, html]) => html))
  await storedRefsOnly(id, 0)
  await page.getByText('Press ← or → key').click()
  await page.keyboard.press('ArrowRight')
  await eventually(() => shownPage(page), 3)
  const tides = await storedRefsOnly(id, 1)
  assert.ok(
    tides.blocks.some((b) => /<img [^>]*src="[^"]*gull\.png"/.test(b.preview_html) && /<img /.test(b.export_html)),
    JSON.stringify(tides.blocks),
  )
  await page.keyboard.press('Shift+ArrowRight')
  await pause(300)
  assert.equal(await shownPage(page), 3)
  await page.getByRole('button', { name: 'Search document' }).click()
  await page.getByPlaceholder('Find in document…').fill('tide')
  await page.getByPlaceholder('Find in document…').press('ArrowRight')
  await pause(300)
  assert.equal(await shownPage(page), 3)
  await page.getByRole('button', { name: 'Close search' }).click()
  assert.equal(await page.locator('.preview-page-content table').count(), 1)
  for (const typed of ['0', '9']) {
    await pageBox(page).fill(typed)
    await pageBox(page).press('Enter')
    await page.getByRole('alert').getByText('Enter a page from 1 to 8').waitFor()
    assert.equal(await page.locator('.preview-page-content table').count(), 1, typed)
  }
  await goToPage(page, 4)
  await page.locator('.preview-page-content', { hasText: 'Wind came from the west' }).waitFor()
  await storedRefsOnly(id, 2)
  // Back to a cached page, its markup parsed while the reader was elsewhere:
  // the page as first shown.
  await pause(300)
  await goToPage(page, 2)
  await page.locator('.preview-page-content', { hasText: 'The tide turned slowly' }).waitFor()
  assert.deepEqual(await tidesShown(), tidesParsed.map(([, html]) => html))
  page.off('request', record)
  assert.deepEqual(asked.filter((url) => url.includes('.png')), [])
})

test('deleting and restoring a paragraph, a picture and the whole page', async () => {
  const id = sessionA.session_id
  const page = await editorOnFirstBook()
  await goToPage(page, 4)
  const previews = async () => (await storedRefsOnly(id, 3)).blocks.map((b) => b.preview_html)
  const clean = await previews()

  await toggleBlock(page, 'Wind came from the west', 'Restore')
  await page.getByText('Unsaved changes').waitFor()
  await eventually(async () => (await previews()).some((html) => html.includes('data-preview-deleted')), true)
  let stored = await storedRefsOnly(id, 3)
  const wind = stored.blocks.find((b) => b.preview_html.includes('Wind came'))
  assert.deepEqual([wind.export_html, wind.plain_text], ['', ''])
  assert.match(wind.preview_html, /^<div data-preview-deleted="block">/)
  // Back from the next page, out of the cache: still shown deleted.
  await goToPage(page, 5)
  await goToPage(page, 4)
  const windShown = page.locator('section.preview-block', { hasText: 'Wind came from the west' })
  assert.equal(await windShown.locator('[data-preview-deleted="block"]').count(), 1)
  await toggleBlock(page, 'Wind came from the west', 'Delete')
  await eventually(previews, clean)

  await page.locator('img[data-preview-image-id]').click()
  const imageTools = page.getByRole('toolbar', { name: 'Image tools' })
  await imageTools.getByRole('button', { name: 'Delete' }).click()
  await imageTools.getByRole('button', { name: 'Restore' }).waitFor()
  await page.locator('.preview-image-deletion-label', { hasText: 'Removed on export' }).waitFor()
  await eventually(async () => (await previews()).some((html) => html.includes('Removed on export')), true)
  stored = await storedRefsOnly(id, 3)
  const sky = stored.blocks.find((b) => b.preview_html.includes('sky.png'))
  assert.doesNotMatch(sky.export_html, /<img/)
  assert.match(sky.preview_html, /data-preview-deleted="image"/)
  await imageTools.getByRole('button', { name: 'Restore' }).click()
  await eventually(previews, clean)

  await page.getByRole('button', { name: 'Delete page' }).click()
  await page.getByRole('button', { name: 'Restore page' }).waitFor()
  await eventually(async () => (await pageFile(id, 3)).blocks.map((b) => [b.export_html, b.plain_text]), clean.map(() => ['', '']))
  await page.getByRole('button', { name: 'Restore page' }).click()
  await page.getByRole('button', { name: 'Delete page' }).waitFor()
  await eventually(previews, clean)

  // The page save writes a no-break space so that XHTML can hold it.
  const first = await pageFile(id, 0)
  assert.ok(first.blocks.some((b) => b.export_html.includes('40&#160;m')), JSON.stringify(first.blocks))
  assert.ok(first.blocks.every((b) => !b.export_html.includes('&nbsp;')))
})

test('a search for a word the book holds twice opens the hit\'s page and lights its block', async () => {
  const page = await editorOnFirstBook()
  await goToPage(page, 2)
  await page.getByRole('button', { name: 'Search document' }).click()
  await page.getByPlaceholder('Find in document…').fill('lighthouse')
  await page.getByRole('button', { name: 'Find' }).click()
  await page.getByText('Results (2)').waitFor()
  const lines = await page.locator('.preview-search-hit-line').allInnerTexts()
  assert.deepEqual(lines, [
    'The keeper climbed to the lighthouse at dusk.',
    'The lighthouse lamp was lit again on the fourth night.',
  ])
  await page.locator('.preview-search-hit-open', { hasText: 'lamp was lit' }).click()
  await eventually(() => shownPage(page), 5)
  await page.locator('.preview-block-highlight', { hasText: 'lamp was lit' }).waitFor()
  assert.equal(await page.getByPlaceholder('Find in document…').count(), 0)
})

test('contents: add a paragraph, demote, promote and remove it; a hit already in the contents jumps to it', async () => {
  const id = sessionA.session_id
  const page = await editorOnFirstBook()
  const initial = (await manifest(id)).chapters
  const levels = async () => (await manifest(id)).chapters.map((c) => [c.title, c.level])

  await goToPage(page, 2)
  await page.locator('section.preview-block', { hasText: 'The tide turned slowly' }).click()
  const tools = page.getByRole('toolbar', { name: 'Paragraph tools' })
  await tools.getByRole('button', { name: 'Add to contents' }).click()
  await tools.getByRole('button', { name: 'In contents' }).waitFor()
  assert.equal(await tools.getByRole('button', { name: 'In contents' }).isDisabled(), true)
  const tide = 'The tide turned slowly over the flats.'
  const entryLevel = async () => (await manifest(id)).chapters.find((c) => c.title === tide)?.level
  await eventually(entryLevel, 1)
  const stored = (await manifest(id)).chapters.find((c) => c.title === tide)
  assert.equal(stored.page_index, 1)

  const contents = page.getByRole('complementary', { name: 'Table of contents' })
  const row = contents.locator('li', { hasText: tide })
  const demote = row.getByRole('button', { name: 'Demote chapter level' })
  const promote = row.getByRole('button', { name: 'Promote chapter level' })
  // level after the press, then whether promote and demote are disabled
  const steps = [
    [demote, 2, [false, false]],
    [demote, 3, [false, true]],
    [promote, 2, [false, false]],
    [promote, 1, [true, false]],
  ]
  assert.deepEqual([await promote.isDisabled(), await demote.isDisabled()], [true, false])
  for (const [button, level, disabled] of steps) {
    await button.click()
    await eventually(entryLevel, level)
    assert.deepEqual([await promote.isDisabled(), await demote.isDisabled()], disabled, `level ${level}`)
  }
  await row.getByRole('button', { name: 'Remove chapter' }).click()
  await eventually(levels, initial.map((c) => [c.title, c.level]))
  await row.waitFor({ state: 'detached' })

  // From a search hit: added once; pressed again it only jumps to the entry.
  await page.getByRole('button', { name: 'Search document' }).click()
  await page.getByPlaceholder('Find in document…').fill('lighthouse')
  await page.getByRole('button', { name: 'Find' }).click()
  const lampHit = page.locator('.preview-search-hit', { hasText: 'lamp was lit' })
  await lampHit.getByRole('button', { name: 'Add to contents' }).click()
  const lamp = 'The lighthouse lamp was lit again on the fourth night.'
  await eventually(async () => (await levels()).filter(([title]) => title === lamp), [[lamp, 1]])
  await contents.locator('li', { hasText: lamp }).waitFor()
  await goToPage(page, 2)
  // Adding from a hit leaves the box open; closed and opened again it shows
  // the earlier hits.
  await page.getByRole('button', { name: 'Close search' }).click()
  await page.getByRole('button', { name: 'Search document' }).click()
  await page.getByText('Results (2)').waitFor()
  await lampHit.getByRole('button', { name: 'Add to contents' }).click()
  await eventually(() => shownPage(page), 5)
  await page.locator('.preview-block-highlight', { hasText: 'lamp was lit' }).waitFor()
  assert.equal((await manifest(id)).chapters.length, initial.length + 1)

  // Kept for the export: the entry at level 2.
  await contents.locator('li', { hasText: lamp }).getByRole('button', { name: 'Demote chapter level' }).click()
  await eventually(async () => (await levels()).filter(([title]) => title === lamp), [[lamp, 2]])
})

test('book settings: a blank title blocks the export, typography restyles and is stored, a cover comes from the open dialog', async () => {
  const id = sessionA.session_id
  const page = await editorOnFirstBook()
  const settings = page.getByRole('complementary', { name: 'Book settings' })
  const title = settings.getByRole('textbox').first()
  const exportButton = page.getByRole('button', { name: 'Export EPUB' })
  for (const blank of ['', '   ']) {
    await title.fill(blank)
    await settings.getByText('Enter a title before exporting.').waitFor()
    assert.equal(await exportButton.isDisabled(), true, JSON.stringify(blank))
  }
  await title.fill('Harbour Light')
  assert.equal(await exportButton.isDisabled(), false)

  await settings.getByRole('button', { name: 'Typography' }).click()
  await settings.getByRole('button', { name: 'Sans serif' }).click()
  await settings.getByRole('button', { name: '120%' }).click()
  await settings.getByRole('button', { name: '2', exact: true }).click()
  const look = await page.locator('.preview-page').evaluate((el) => {
    const shown = getComputedStyle(el)
    return [el.style.fontFamily, el.style.fontSize, el.style.lineHeight, shown.fontFamily]
  })
  assert.deepEqual(look, ['sans-serif', '120%', '2', 'sans-serif'])

  // The cover through the real open dialog, its path typed as a user types it.
  const cover = join(home, 'cover-art.png')
  await writeFile(cover, png(60, 90, [180, 40, 40]))
  await chooseThroughDialog(app, settings.getByRole('button', { name: 'Choose cover' }), cover)
  const shownCover = settings.getByRole('img', { name: 'Selected cover' })
  await shownCover.waitFor()
  assert.match(await shownCover.getAttribute('src'), /^data:image\/png;base64,/)
  // The settings save carried title and typography with the cover.
  const saved = await manifest(id)
  assert.deepEqual(
    [saved.title, saved.style, saved.cover_file],
    ['Harbour Light', { font_family: 'sans-serif', font_size: 120, line_height: 2.0 }, 'cover/cover.png'],
  )
  await settings.getByRole('button', { name: 'Remove cover' }).click()
  await shownCover.waitFor({ state: 'detached' })
  await settings.getByText('JPG, PNG, WebP').waitFor()
  assert.equal((await manifest(id)).cover_file, null)

  // Title and author hold 250 characters counted as the back end counts
  // them: an emoji is one character (two UTF-16 units).
  const author = settings.getByRole('textbox').nth(1)
  const wave = '\u{1F30A}'
  // field, text put in, text the field keeps
  const rows = [
    [title, 'a'.repeat(251), 'a'.repeat(250)],
    [author, wave.repeat(251), wave.repeat(250)],
    [title, wave.repeat(200), wave.repeat(200)],
  ]
  for (const [field, given, kept] of rows) {
    await field.fill(given)
    assert.equal(await field.inputValue(), kept, `${[...given].length} characters`)
  }
  await author.press('End')
  await author.pressSequentially('x')
  assert.equal(await author.inputValue(), wave.repeat(250))
  // The back end takes both as the window kept them.
  await page.getByRole('button', { name: 'Save' }).click()
  await page.locator('.preview-draft-saved', { hasText: 'Saved' }).waitFor()
  const stored = await manifest(id)
  assert.deepEqual([stored.title, stored.author], [wave.repeat(200), wave.repeat(250)])
  // The header shows so long a title cut, its buttons where they were and
  // the window as wide as before.
  const header = await page.evaluate(() => {
    const shown = document.querySelector('.preview-book-title')
    // The lines each button's label takes.
    const lines = [...document.querySelectorAll('.preview-header-actions button')].map((button) => {
      const tops = new Set()
      const texts = document.createTreeWalker(button, NodeFilter.SHOW_TEXT)
      while (texts.nextNode()) {
        if (!texts.currentNode.textContent.trim()) continue
        const label = document.createRange()
        label.selectNodeContents(texts.currentNode)
        for (const rect of label.getClientRects()) tops.add(Math.round(rect.top))
      }
      return tops.size
    })
    return {
      cut: shown.scrollWidth > shown.clientWidth,
      oneLineButtons: lines.every((count) => count === 1),
      sideways: document.documentElement.scrollWidth > window.innerWidth,
    }
  })
  assert.deepEqual(header, { cut: true, oneLineButtons: true, sideways: false })
  await title.fill('Harbour Light')
  await author.fill('')
})

test('"Export EPUB" closes the editor, tells the main window, and the book passes EPUBCheck with its contents and typography', async () => {
  const id = sessionA.session_id
  const page = await editorOnFirstBook()
  // Left out of the book: one paragraph and one picture.
  await goToPage(page, 7)
  await toggleBlock(page, 'Gulls watched from the roofs', 'Restore')
  await goToPage(page, 2)
  await page.locator('img[data-preview-image-id]').click()
  const imageTools = page.getByRole('toolbar', { name: 'Image tools' })
  await imageTools.getByRole('button', { name: 'Delete' }).click()
  await imageTools.getByRole('button', { name: 'Restore' }).waitFor()

  await main.evaluate(() => {
    window.__completed = []
    window.__NIMBREL__.event.listen('pdf_preview_completed', (e) => window.__completed.push(e.payload))
  })
  await page.getByRole('button', { name: 'Export EPUB' }).click()
  await editorGone(60_000)
  editor = null
  await eventually(() => main.evaluate(() => window.__completed.length), 1, 15_000)
  const [completed] = await main.evaluate(() => window.__completed)
  assert.deepEqual(Object.keys(completed), ['success', 'message', 'file_path', 'filename'])
  assert.deepEqual(
    [completed.success, completed.message, completed.filename, completed.file_path],
    [true, 'EPUB generated successfully', 'Harbour Light.epub', join(exportDir, 'Harbour Light.epub')],
  )

  const { check, names, entry } = await openEpub(completed.file_path)
  assert.equal(check.code, 0, check.output)
  assert.match(check.output, /No errors or warnings detected/)

  const navName = names.find((name) => name.endsWith('nav.xhtml'))
  const nav = await entry(navName)
  // Each contents title with the depth of the list it stands in.
  const depths = []
  let depth = 0
  for (const [, open, close, title] of nav.matchAll(/(<ol\b)|(<\/ol>)|<a [^>]*>([^<]*)<\/a>/g)) {
    if (open) depth += 1
    else if (close) depth -= 1
    else depths.push([title.trim(), depth])
  }
  const wanted = (await manifest(id)).chapters.map((c) => [c.title, c.level])
  assert.ok(wanted.some(([title, level]) => title.startsWith('The lighthouse lamp') && level === 2), JSON.stringify(wanted))
  const tocDepths = depths.filter(([title]) => wanted.some(([w]) => w === title))
  assert.deepEqual(tocDepths, wanted, nav)

  const chapters = (await Promise.all(names.filter((n) => /chapter_\d{3}\.xhtml$/.test(n)).map(entry))).join('\n')
  assert.match(chapters, /Nets were mended on the quay\./)
  assert.doesNotMatch(chapters, /Gulls watched from the roofs/)
  assert.match(chapters, /40(&#160;|\u00a0)m/)
  const pictures = names.filter((n) => /\.(png|jpe?g|gif|webp)$/i.test(n))
  assert.equal(pictures.length, 1, names.join('\n'))
  const css = await entry(names.find((n) => n.endsWith('stylesheet.css')))
  assert.match(css, /body \{ font-family: sans-serif; font-size: 120%; line-height: 2\.0; \}/)
})

test('a saved draft survives a killed application, a later edit does not; the close button saves and tells the windows', async () => {
  await dropEditor()
  const id = sessionC.session_id
  let page = await openEditor('Third')
  await toggleBlock(page, 'The keeper climbed', 'Restore')
  await page.getByRole('button', { name: 'Save' }).click()
  await page.locator('.preview-draft-saved', { hasText: 'Saved' }).waitFor()
  await toggleBlock(page, 'It stood 40', 'Restore')
  await page.getByText('Unsaved changes').waitFor()
  await eventually(async () => (await pageFile(id, 0)).blocks.filter((b) => b.export_html === '').length, 2)

  app.process.kill('SIGKILL')
  await app.exited
  await app.close({ keepHome: true })
  app = await launchApp({ home })
  main = await app.page('main')
  await pageReady(main)
  page = await openEditor('Third')
  const deleted = (text) =>
    page.locator('section.preview-block', { hasText: text }).locator('[data-preview-deleted="block"]').count()
  assert.deepEqual([await deleted('The keeper climbed'), await deleted('It stood 40')], [1, 0])

  // Closing saves what is on screen as the draft first.
  await goToPage(page, 7)
  await toggleBlock(page, 'Nets were mended', 'Restore')
  await main.evaluate(() => {
    window.__closed = []
    window.__NIMBREL__.event.listen('pdf_preview_closed', (e) => window.__closed.push(e.payload))
  })
  await pressClose()
  await editorGone()
  await eventually(() => main.evaluate(() => window.__closed), [{ session_id: id }])
  const draftPage = JSON.parse(await readFile(join(sessionDir(id), 'draft', 'pages', pageName(6)), 'utf8'))
  const nets = draftPage.blocks.find((b) => b.preview_html.includes('Nets were mended'))
  assert.deepEqual([nets.export_html, nets.plain_text], ['', ''])
})

// The page, its frame and the scroll area at the zoom shown, as laid out.
function pageGeometry(page) {
  return page.evaluate(async () => {
    // The frame follows the page's size a frame after it changed.
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r))
    const paper = document.querySelector('.preview-page')
    const content = paper.querySelector('.preview-page-content')
    const frame = document.querySelector('.preview-page-frame')
    const area = document.querySelector('.preview-page-scroll')
    const hint = document.querySelector('.preview-key-hint')
    area.scrollTo(0, 0)
    const shown = paper.getBoundingClientRect()
    const frameBox = frame.getBoundingClientRect()
    const areaBox = area.getBoundingClientRect()
    const padding = parseFloat(getComputedStyle(paper).paddingBottom)
    const wide = [...content.querySelectorAll('pre, table')].map((block) => {
      const box = block.getBoundingClientRect()
      return { scrolls: block.scrollWidth > block.clientWidth, inside: box.right <= shown.right + 0.5 }
    })
    return {
      laidOut: paper.offsetHeight,
      contentBottom: content.offsetTop + content.offsetHeight + padding,
      sticksOut: paper.scrollWidth - paper.clientWidth,
      shownHeight: shown.height,
      frameHeight: frameBox.height,
      // The scaled page lies inside the frame, which the area scrolls over.
      inFrame: shown.left >= frameBox.left - 0.5 && shown.right <= frameBox.right + 0.5,
      reachable: area.scrollWidth >= frameBox.right - areaBox.left - 0.5,
      hintBelow: hint.getBoundingClientRect().top >= shown.bottom - 0.5,
      wide,
    }
  })
}

test('a turn to a page the back end is slow to read shows the loading bars, drawn before the page is asked for', async () => {
  await dropEditor()
  const page = await openEditor('Gaps')
  // Each frame drawn (whether the bars and the page's text are in it), and
  // the frames drawn when the back end was asked for page 4: while it reads,
  // the window draws nothing.
  await page.evaluate(() => {
    window.__frames = []
    window.__asked = []
    const shown = (selector) => (document.querySelector(selector)?.offsetHeight ?? 0) > 0
    const frame = () => {
      window.__frames.push({ bars: shown('.preview-page-loading'), text: shown('.preview-page-content') })
      if (!window.__stopFrames) requestAnimationFrame(frame)
    }
    requestAnimationFrame(frame)
    const transport = window.qt.webChannelTransport
    const send = transport.send.bind(transport)
    transport.send = (data) => {
      const args = JSON.parse(data).args ?? []
      if (args[1] === 'get_pdf_preview_page' && JSON.parse(args[2]).pageIndex === 3) {
        window.__asked.push(window.__frames.slice())
      }
      send(data)
    }
  })
  await goToPage(page, 4)
  await page.locator('.preview-page-content', { hasText: 'Wind came from the west' }).waitFor()
  const [framesBefore] = await page.evaluate(() => {
    window.__stopFrames = true
    return window.__asked
  })
  assert.deepEqual(framesBefore.at(-1), { bars: true, text: false }, JSON.stringify(framesBefore))
  assert.equal(await page.locator('.preview-page-loading').count(), 0)
  assert.match(await page.locator('.preview-page-content img').getAttribute('src'), /^data:image\/png;base64,/)
})

test('the contents show each entry\'s source page as soon as its page is in the cache, and mark the one the reader is in', async () => {
  const page = editor ?? (await openEditor('Gaps'))
  editor = page
  const contents = page.getByRole('complementary', { name: 'Table of contents' })
  const numbers = () => contents.locator('.preview-contents-page').allInnerTexts()
  const current = () => contents.locator('li[aria-current="location"] .preview-contents-title').allInnerTexts()
  // A page not in the cache counts on from the book's first page: Boats on
  // its sixth page and Morning on its eighth show 6 and 8 until they arrive.
  // page turned to, each entry's number (Harbour Light, Tides, Storms, Boats,
  // Morning), the entry marked
  const rows = [
    [1, ['1', '2', '4', '6', '8'], 'Harbour Light'],
    // The neighbours arrive after the turn: Boats is PDF page 11.
    [5, ['1', '2', '4', '11', '8'], 'Storms'],
    [8, ['1', '2', '4', '11', '13'], 'Morning'],
  ]
  for (const [turnedTo, expected, marked] of rows) {
    await goToPage(page, turnedTo)
    await eventually(numbers, expected)
    await eventually(current, [marked])
  }
  await dropEditor()
})

test('a real manual\'s pages grow with their text at every zoom step; a wide listing scrolls inside the page', async () => {
  await dropEditor()
  const prepared = await nimbrelCmd(home, 'prepare_pdf_preview', {
    request: { pdf_path: kManual, ebook_title: 'Libtasn1 manual', start_page: 5, end_page: 8, render_formulas: false },
  })
  assert.equal(prepared.code, 0, prepared.stderr)
  await editFromLibrary('Libtasn1 manual')
  const page = await app.page('preview')
  await pageReady(page)
  await page.getByText('of 4').waitFor()
  const zoomSelect = page.getByRole('combobox', { name: 'Page zoom scale' })
  const seen = { listing: false, picture: false, tall: false }
  try {
    for (let number = 1; number <= 4; number++) {
      await goToPage(page, number)
      await page.locator('.preview-page-content section').first().waitFor()
      const pictures = page.locator('.preview-page-content img')
      if ((await pictures.count()) > 0) {
        await pictures.first().evaluate((img) => img.decode())
        seen.picture = true
      }
      for (const zoom of [50, 75, 85, 100, 125, 150, 200]) {
        await zoomSelect.selectOption(String(zoom))
        const at = `page ${number} at ${zoom} %`
        const g = await pageGeometry(page)
        const scaled = (g.laidOut * zoom) / 100
        assert.ok(g.contentBottom <= g.laidOut + 1, `${at}: the text (to ${g.contentBottom} px) fits the page (${g.laidOut} px)`)
        assert.ok(g.sticksOut <= 1, `${at}: nothing sticks out of the page sideways (${g.sticksOut} px)`)
        assert.ok(Math.abs(g.shownHeight - scaled) <= 1, `${at}: the page is shown ${g.shownHeight} px tall`)
        assert.ok(Math.abs(g.frameHeight - scaled) <= 1, `${at}: the frame is ${g.frameHeight} px for ${scaled} px`)
        assert.deepEqual([g.inFrame, g.reachable, g.hintBelow], [true, true, true], at)
        for (const block of g.wide) assert.equal(block.inside, true, `${at}: a listing or table leaves the page`)
        if (zoom === 100) {
          seen.tall ||= g.laidOut > 800
          seen.listing ||= g.wide.some((block) => block.scrolls)
        }
      }
    }
    assert.deepEqual(seen, { listing: true, picture: true, tall: true })
  } finally {
    await zoomSelect.selectOption('100').catch(() => {})
    await dropEditor()
  }
})

// An OCR reply may hold control characters in a paragraph's text, which no
// EPUB can store: the contents entry made from it, from the paragraph tools
// or from a search hit, leaves them out, and the settings save takes it.
test('a paragraph holding control characters becomes a contents entry without them', async () => {
  await dropEditor()
  const id = sessionGaps.session_id
  // Page 7 as the working copy and the snapshots hold it (the opening
  // restores the working copy from a snapshot).
  for (const folder of ['', 'committed', 'draft']) {
    const path = join(sessionDir(id), folder, 'pages', pageName(6))
    let stored
    try {
      stored = JSON.parse(await readFile(path, 'utf8'))
    } catch {
      continue // no draft
    }
    for (const block of stored.blocks) {
      for (const key of ['preview_html', 'export_html', 'plain_text']) {
        block[key] = block[key].replace('Nets were', 'Nets\u0001 were').replace('from the roofs', 'from the\u0007 roofs')
      }
    }
    await writeFile(path, JSON.stringify(stored, null, 2))
  }
  const page = await openEditor('Gaps')
  try {
    const titles = async () => (await manifest(id)).chapters.map((c) => c.title)
    await goToPage(page, 7)
    await page.locator('section.preview-block', { hasText: 'Gulls watched' }).click()
    const tools = page.getByRole('toolbar', { name: 'Paragraph tools' })
    await tools.getByRole('button', { name: 'Add to contents' }).click()
    await tools.getByRole('button', { name: 'In contents' }).waitFor()
    await eventually(async () => (await titles()).includes('Gulls watched from the roofs.'), true)

    await page.getByRole('button', { name: 'Search document' }).click()
    await page.getByPlaceholder('Find in document…').fill('mended')
    await page.getByRole('button', { name: 'Find' }).click()
    const hit = page.locator('.preview-search-hit', { hasText: 'mended' })
    await hit.getByRole('button', { name: 'Add to contents' }).click()
    await eventually(async () => (await titles()).includes('Nets were mended on the quay.'), true)
    assert.equal(await page.getByRole('alert').count(), 0)
    const contents = page.getByRole('complementary', { name: 'Table of contents' })
    await contents.locator('li', { hasText: 'Nets were mended on the quay.' }).waitFor()
    assert.ok((await titles()).every((title) => !/[\u0000-\u001f]/.test(title)), JSON.stringify(await titles()))
    const artifacts = process.env.NIMBREL_E2E_ARTIFACTS ?? join(process.cwd(), 'artifacts')
    await mkdir(artifacts, { recursive: true })
    await page.screenshot({ path: join(artifacts, 'editor-contents-from-control-characters.png') })
  } finally {
    await dropEditor()
  }
})

test('markup slipped into a page file runs nothing, and the page cannot be saved back', async () => {
  await dropEditor()
  const id = sessionB.session_id
  const page = await openEditor('Second')
  await page.evaluate(() => {
    window.__violations = []
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
    )
  })
  // Page 8 is neither shown nor prefetched: the editor reads it from disk.
  const path = join(sessionDir(id), 'pages', pageName(7))
  const stored = JSON.parse(await readFile(path, 'utf8'))
  stored.blocks[0].preview_html =
    `<p>Hello<script>window.__pwned = 'script'</script></p>` +
    `<img src=x onerror="window.__pwned = 'spaced'">` +
    `<img/src="x"/onerror=window.__pwned='slashed'>` +
    `<a id="bad-link" href="javascript&#58;window.__pwned='link'">link</a>` +
    `<iframe src="data:text/html,frame"></iframe>`
  await writeFile(path, JSON.stringify(stored, null, 2))

  await goToPage(page, 8)
  await page.locator('#bad-link').waitFor()
  // The policy refuses both inline handlers (reported as handler attributes),
  // then the link's javascript: navigation (reported as an inline script).
  const refused = (directive) =>
    page.evaluate((d) => window.__violations.filter((v) => v === `${d} inline`).length, directive)
  await eventually(async () => (await refused('script-src-attr')) >= 2, true)
  assert.equal(await refused('script-src-elem'), 0)
  // The page's own policy allows data: frames; the editor's does not.
  await eventually(() => page.evaluate(() => window.__violations.some((v) => v.startsWith('frame-src'))), true)
  await page.locator('#bad-link').click()
  await eventually(async () => (await refused('script-src-elem')) >= 1, true)
  const violations = await page.evaluate(() => window.__violations)
  assert.ok(
    violations.every((v) => /^(script-src-(attr|elem) inline|frame-src .*)$/.test(v)),
    violations.join('\n'),
  )
  assert.equal(await page.evaluate(() => window.__pwned), undefined)

  await page.getByRole('button', { name: 'Previous page' }).click()
  await page.getByRole('alert').getByText('Bad Request: Invalid preview block content').waitFor()
  assert.equal(await shownPage(page), 8)
  assert.equal(await page.evaluate(() => window.__pwned), undefined)
})
