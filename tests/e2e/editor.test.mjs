// The book editor over the real back end: sessions made in the test's home
// by nimbrel-cmd's session mode, the editor opened from the Library's "Edit"
// as a user opens it, and the session files read back from disk.
import assert from 'node:assert/strict'
import { mkdir, readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { deflateSync } from 'node:zlib'
import {
  dataDirOf,
  eventually,
  launchApp,
  makeHome,
  nimbrelCmd,
  pageReady,
  waitForWindows,
} from './harness.mjs'

const kNbsp = '\u00a0'

// The smallest PNG of one colour: enough for a picture block.
function png(width, height, rgb) {
  const table = Array.from({ length: 256 }, (_, n) => {
    let c = n
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
    return c >>> 0
  })
  const crc = (bytes) => {
    let c = 0xffffffff
    for (const b of bytes) c = table[(c ^ b) & 0xff] ^ (c >>> 8)
    return (c ^ 0xffffffff) >>> 0
  }
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data])
    const out = Buffer.alloc(12 + data.length)
    out.writeUInt32BE(data.length, 0)
    body.copy(out, 4)
    out.writeUInt32BE(crc(body), 8 + data.length)
    return out
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header[8] = 8
  header[9] = 2
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => rgb).flat())])
  const raw = Buffer.concat(Array.from({ length: height }, () => row))
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ])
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

function bookMarkdown() {
  return kBook.map((page, i) => `<!--NIMBREL_PAGE:${i + 1}-->\n${page}\n`).join('\n')
}

async function makeSession(home, title) {
  const pictures = join(home, 'pictures')
  await mkdir(pictures, { recursive: true })
  await writeFile(join(pictures, 'gull.png'), png(40, 30, [40, 90, 160]))
  await writeFile(join(pictures, 'sky.png'), png(40, 30, [60, 60, 70]))
  const markdown = join(home, `${title}.md`)
  await writeFile(markdown, bookMarkdown())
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

// The editor's commands land with the session back end; until then the
// editing paths cannot be driven.
const kEditorCommands = [
  'get_pdf_preview_session',
  'save_pdf_preview_page',
  'search_pdf_preview',
  'update_pdf_preview_settings',
  'save_pdf_preview_draft',
  'finalize_pdf_preview',
]

let home
let app
let main
let sessionA
let sessionB
let sessionC
let unknownText
let commandsMissing = []

before(async () => {
  home = await makeHome()
  sessionA = await makeSession(home, 'Harbour')
  sessionB = await makeSession(home, 'Second')
  sessionC = await makeSession(home, 'Third')
  for (const command of kEditorCommands) {
    const probe = await nimbrelCmd(home, command, {})
    if (errorLine(probe.stderr) === `Command ${command} not found`) commandsMissing.push(command)
  }
  const unknown = await nimbrelCmd(home, 'get_pdf_preview_session', { sessionId: 'no-such-book' })
  unknownText = errorLine(unknown.stderr)
  app = await launchApp({ home })
  main = await app.page('main')
  await pageReady(main)
})

after(async () => {
  await app?.close()
})

const sessionDir = (id) => join(dataDirOf(home), 'preview_sessions', id)
const manifest = async (id) => JSON.parse(await readFile(join(sessionDir(id), 'session.json'), 'utf8'))
const pageFile = async (id, index) =>
  JSON.parse(await readFile(join(sessionDir(id), 'pages', `page_${String(index).padStart(5, '0')}.json`), 'utf8'))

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
  const editor = await app.page('preview')
  await pageReady(editor)
  return editor
}

// As a user opens a book: "Edit" on its row in the Library.
async function editFromLibrary(title) {
  await main.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Library' }).click()
  await main.locator('.history-row', { hasText: title }).getByRole('button', { name: 'Edit' }).click()
}

async function openEditor(title) {
  await editFromLibrary(title)
  const editor = await app.page('preview')
  await pageReady(editor)
  return editor
}

async function closeEditor(editor) {
  await editor.evaluate(() => {
    setTimeout(() => window.__NIMBREL__.window.getCurrentWindow().then((w) => w.close()), 50)
  })
  await waitForWindows(app.display, (w) => w.every((x) => x.name !== 'Nimbrel Editor'))
}

test('an unknown book shows "Could not open this book" with the back end\'s text and closes normally', async () => {
  const editor = await openUnlisted('no-such-book')
  const fatal = editor.getByRole('alert')
  await fatal.getByText('Could not open this book').waitFor()
  assert.equal(await fatal.locator('p').innerText(), unknownText)
  assert.notEqual(unknownText, '')
  // The editor's own policy stands beside the page's.
  const policies = await editor.evaluate(() =>
    [...document.querySelectorAll('meta[http-equiv="Content-Security-Policy"]')].map((m) => m.content),
  )
  assert.equal(policies.length, 2)
  assert.match(policies[0], /frame-src 'none'/)
  assert.doesNotMatch(policies[0], /unsafe-inline'[^;]*;.*img-src|unsafe-eval/)
  await closeEditor(editor)
})

test('the editor pages, edits, builds contents, searches, saves settings and a draft, and exports', async (t) => {
  if (commandsMissing.length > 0) {
    t.skip(`not answered by the back end yet: ${commandsMissing.join(', ')}`)
    return
  }
  const id = sessionA.session_id
  const editor = await openEditor('Harbour')
  const windows = await waitForWindows(app.display, (w) => w.some((x) => x.name === 'Nimbrel Editor'))
  const frame = windows.find((x) => x.name === 'Nimbrel Editor')
  assert.deepEqual([frame.width, frame.height], [1280, 820])
  await editor.locator('.preview-book-title', { hasText: 'Harbour' }).waitFor()
  await editor.getByText('of 8').waitFor()
  await editor.getByText('Press ← or → Key').waitFor()

  // A second book only brings the open editor forward.
  await editFromLibrary('Second')
  await eventually(() => editor.evaluate(() => document.hasFocus()), true)
  assert.equal(app.pages().filter((p) => p.url().includes('window=preview')).length, 1)
  assert.equal(new URL(editor.url()).searchParams.get('session'), id)
  await editor.locator('.preview-book-title', { hasText: 'Harbour' }).waitFor()

  const pageNumber = editor.getByRole('spinbutton', { name: 'Page number' })
  const shownPage = async () => Number(await pageNumber.inputValue())
  const storedRefsOnly = async (index) => {
    const page = await pageFile(id, index)
    for (const block of page.blocks) {
      assert.doesNotMatch(block.preview_html, /data-export-src|data:/, block.id)
      assert.doesNotMatch(block.export_html, /data-export-src|data:/, block.id)
    }
    return page
  }

  // Paging: buttons, ArrowRight (not with Shift, not in the search box), the page box.
  await editor.getByRole('button', { name: 'Next page' }).click()
  await eventually(shownPage, 2)
  await editor.locator('img[data-preview-image-id]').first().waitFor()
  assert.match(await editor.locator('img[data-preview-image-id]').first().getAttribute('src'), /^data:image\//)
  await storedRefsOnly(0)
  await editor.getByText('Press ← or → Key').click()
  await editor.keyboard.press('ArrowRight')
  await eventually(shownPage, 3)
  await storedRefsOnly(1)
  await editor.keyboard.press('Shift+ArrowRight')
  await new Promise((r) => setTimeout(r, 300))
  assert.equal(await shownPage(), 3)
  await editor.getByRole('button', { name: 'Search document' }).click()
  await editor.getByPlaceholder('Find in document…').fill('tide')
  await editor.getByPlaceholder('Find in document…').press('ArrowRight')
  await new Promise((r) => setTimeout(r, 300))
  assert.equal(await shownPage(), 3)
  await editor.getByRole('button', { name: 'Close search' }).click()
  await pageNumber.fill('0')
  await pageNumber.press('Enter')
  await editor.getByText('Enter a page from 1 to 8').waitFor()
  assert.equal(await editor.locator('.preview-page-content table').count(), 1)
  await pageNumber.fill('4')
  await pageNumber.press('Enter')
  await eventually(shownPage, 4)
  await storedRefsOnly(2)

  // Deleting and restoring a paragraph, a picture and the whole page of page 4.
  const blocks = editor.locator('section.preview-block')
  const previews = async () => (await storedRefsOnly(3)).blocks.map((b) => b.preview_html)
  await blocks.filter({ hasText: 'Wind came from the west' }).click()
  const paragraphTools = editor.getByRole('toolbar', { name: 'Paragraph tools' })
  await paragraphTools.getByRole('button', { name: 'Delete' }).click()
  await paragraphTools.getByRole('button', { name: 'Restore' }).waitFor()
  await editor.getByText('Unsaved changes').waitFor()
  let page4 = await storedRefsOnly(3)
  const wind = page4.blocks.find((b) => b.preview_html.includes('Wind came'))
  assert.deepEqual([wind.export_html, wind.plain_text], ['', ''])
  assert.match(wind.preview_html, /^<div data-preview-deleted="block">/)
  await paragraphTools.getByRole('button', { name: 'Restore' }).click()
  await paragraphTools.getByRole('button', { name: 'Delete' }).waitFor()
  await eventually(async () => (await previews()).some((html) => html.includes('data-preview-deleted')), false)
  const clean = await previews()

  await editor.locator('img[data-preview-image-id]').click()
  const imageTools = editor.getByRole('toolbar', { name: 'Image tools' })
  await imageTools.getByRole('button', { name: 'Delete' }).click()
  await imageTools.getByRole('button', { name: 'Restore' }).waitFor()
  await eventually(async () => (await previews()).some((html) => html.includes('Removed on export')), true)
  page4 = await storedRefsOnly(3)
  const sky = page4.blocks.find((b) => b.preview_html.includes('images/sky.png'))
  assert.doesNotMatch(sky.export_html, /<img/)
  assert.match(sky.preview_html, /data-preview-deleted="image"/)
  await imageTools.getByRole('button', { name: 'Restore' }).click()
  await eventually(previews, clean)

  await editor.getByRole('button', { name: 'Delete page' }).click()
  await editor.getByRole('button', { name: 'Restore page' }).waitFor()
  await eventually(async () => (await pageFile(id, 3)).blocks.map((b) => b.export_html), clean.map(() => ''))
  await editor.getByRole('button', { name: 'Restore page' }).click()
  await editor.getByRole('button', { name: 'Delete page' }).waitFor()
  await eventually(previews, clean)
  const firstPage = await pageFile(id, 0)
  assert.ok(firstPage.blocks.some((b) => b.export_html.includes('40&#160;m')), 'no-break space written as &#160;')

  // Contents: add a paragraph, demote twice, promote back, remove; session.json follows.
  const initial = (await manifest(id)).chapters.length
  await editor.getByRole('button', { name: 'Previous page' }).click()
  await eventually(shownPage, 3)
  await editor.getByRole('button', { name: 'Previous page' }).click()
  await eventually(shownPage, 2)
  await blocks.filter({ hasText: 'The tide turned slowly' }).click()
  await paragraphTools.getByRole('button', { name: 'Add to contents' }).click()
  await paragraphTools.getByRole('button', { name: 'In contents' }).waitFor()
  const entryOf = async () => (await manifest(id)).chapters.find((c) => c.title === 'The tide turned slowly over the flats.')
  await eventually(async () => (await entryOf())?.level, 1)
  const contents = editor.getByRole('complementary', { name: 'Table of contents' })
  const row = contents.locator('li', { hasText: 'The tide turned slowly' })
  const demote = row.getByRole('button', { name: 'Demote chapter level' })
  const promote = row.getByRole('button', { name: 'Promote chapter level' })
  assert.equal(await promote.isDisabled(), true)
  await demote.click()
  await eventually(async () => (await entryOf())?.level, 2)
  await demote.click()
  await eventually(async () => (await entryOf())?.level, 3)
  assert.equal(await demote.isDisabled(), true)
  await promote.click()
  await promote.click()
  await eventually(async () => (await entryOf())?.level, 1)
  assert.equal(await promote.isDisabled(), true)
  await row.getByRole('button', { name: 'Remove chapter' }).click()
  await eventually(async () => (await manifest(id)).chapters.length, initial)

  // Search: two hits, a hit opens its page and lights the block; adding a hit twice jumps.
  await editor.getByRole('button', { name: 'Search document' }).click()
  await editor.getByPlaceholder('Find in document…').fill('lighthouse')
  await editor.getByRole('button', { name: 'Find' }).click()
  await editor.getByText('Results (2)').waitFor()
  await editor.locator('.preview-search-hit-open', { hasText: 'lamp was lit' }).click()
  await eventually(shownPage, 5)
  await editor.locator('.preview-block-highlight', { hasText: 'lamp was lit' }).waitFor()
  await editor.getByRole('button', { name: 'Search document' }).click()
  await editor.getByText('Results (2)').waitFor()
  await editor.locator('.preview-search-hit', { hasText: 'lamp was lit' }).getByRole('button', { name: 'Add to contents' }).click()
  await eventually(async () => (await manifest(id)).chapters.length, initial + 1)
  await editor.getByRole('button', { name: 'Previous page' }).click()
  await eventually(shownPage, 4)
  await editor.getByRole('button', { name: 'Search document' }).click()
  await editor.locator('.preview-search-hit', { hasText: 'lamp was lit' }).getByRole('button', { name: 'Add to contents' }).click()
  await eventually(shownPage, 5)
  assert.equal((await manifest(id)).chapters.length, initial + 1)

  // Settings: a blank title blocks the export; typography restyles the page and is stored.
  const settings = editor.getByRole('complementary', { name: 'Book settings' })
  const title = settings.getByRole('textbox').first()
  await title.fill('')
  await settings.getByText('Enter a title before exporting.').waitFor()
  assert.equal(await editor.getByRole('button', { name: 'Export EPUB' }).isDisabled(), true)
  await title.fill('Harbour Light')
  await settings.getByRole('button', { name: 'Typography' }).click()
  await settings.getByRole('button', { name: 'Sans serif' }).click()
  await settings.getByRole('button', { name: '120%' }).click()
  await settings.getByRole('button', { name: '2', exact: true }).click()
  const look = await editor.locator('.preview-page').evaluate((el) => [el.style.fontFamily, el.style.fontSize, el.style.lineHeight])
  assert.deepEqual(look, ['sans-serif', '120%', '2'])

  // Save: "Saved", and the style and title reach session.json.
  await editor.getByRole('button', { name: 'Save' }).click()
  await editor.locator('.preview-draft-saved', { hasText: 'Saved' }).waitFor()
  const saved = await manifest(id)
  assert.deepEqual([saved.title, saved.style], ['Harbour Light', { font_family: 'sans-serif', font_size: 120, line_height: 2.0 }])

  // Export closes the editor and tells the main window.
  await main.evaluate(() => {
    window.__completed = []
    window.__NIMBREL__.event.listen('pdf_preview_completed', (e) => window.__completed.push(e.payload))
  })
  await editor.getByRole('button', { name: 'Export EPUB' }).click()
  await waitForWindows(app.display, (w) => w.every((x) => x.name !== 'Nimbrel Editor'), 30_000)
  await eventually(() => main.evaluate(() => window.__completed.length), 1, 15_000)
  const [completed] = await main.evaluate(() => window.__completed)
  assert.deepEqual(Object.keys(completed), ['success', 'message', 'file_path', 'filename'])
  assert.equal(completed.success, true)
  const book = await readFile(completed.file_path)
  assert.ok(book.length > 0)
})

test('markup slipped into a page file runs nothing, and the page cannot be saved back', async (t) => {
  if (commandsMissing.length > 0) {
    t.skip(`not answered by the back end yet: ${commandsMissing.join(', ')}`)
    return
  }
  const id = sessionB.session_id
  const editor = await openEditor('Second')
  await editor.getByText('of 8').waitFor()
  await editor.evaluate(() => {
    window.__violations = []
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
    )
  })
  // Page 8 is neither shown nor prefetched: the editor reads it from disk.
  const path = join(sessionDir(id), 'pages', 'page_00007.json')
  const page = JSON.parse(await readFile(path, 'utf8'))
  page.blocks[0].preview_html =
    `<p>Hello<script>window.__pwned = 'script'</script></p>` +
    `<img src=x onerror="window.__pwned = 'spaced'">` +
    `<img/src="x"/onerror=window.__pwned='slashed'>` +
    `<a id="bad-link" href="javascript&#58;window.__pwned='link'">link</a>`
  await writeFile(path, JSON.stringify(page, null, 2))

  const pageNumber = editor.getByRole('spinbutton', { name: 'Page number' })
  await pageNumber.fill('8')
  await pageNumber.press('Enter')
  await editor.locator('#bad-link').waitFor()
  await editor.locator('#bad-link').click()
  await eventually(
    () => editor.evaluate(() => window.__violations.filter((v) => v.startsWith('script-src')).length >= 2),
    true,
  )
  const violations = await editor.evaluate(() => window.__violations)
  assert.ok(violations.some((v) => /^script-src\S* inline$/.test(v)), violations.join('\n'))
  assert.equal(await editor.evaluate(() => window.__pwned), undefined)

  await editor.getByRole('button', { name: 'Previous page' }).click()
  await editor.getByText('Bad Request: Invalid preview block content').waitFor()
  assert.equal(await pageNumber.inputValue(), '8')
  assert.equal(await editor.evaluate(() => window.__pwned), undefined)
})

test('a saved draft survives a killed application, a later edit does not; closing saves and tells the windows', async (t) => {
  if (commandsMissing.length > 0) {
    t.skip(`not answered by the back end yet: ${commandsMissing.join(', ')}`)
    return
  }
  const id = sessionC.session_id
  let editor = await openEditor('Third')
  await editor.getByText('of 8').waitFor()
  const deleteParagraph = async (text) => {
    await editor.locator('section.preview-block', { hasText: text }).click()
    const tools = editor.getByRole('toolbar', { name: 'Paragraph tools' })
    await tools.getByRole('button', { name: 'Delete' }).click()
    await tools.getByRole('button', { name: 'Restore' }).waitFor()
  }
  await deleteParagraph('The keeper climbed')
  await editor.getByRole('button', { name: 'Save' }).click()
  await editor.locator('.preview-draft-saved', { hasText: 'Saved' }).waitFor()
  await deleteParagraph('It stood 40')
  await editor.getByText('Unsaved changes').waitFor()
  await eventually(async () => (await pageFile(id, 0)).blocks.filter((b) => b.export_html === '').length, 2)

  app.process.kill('SIGKILL')
  await app.exited
  await app.close({ keepHome: true })
  app = await launchApp({ home })
  main = await app.page('main')
  await pageReady(main)
  editor = await openEditor('Third')
  await editor.getByText('of 8').waitFor()
  const deleted = (text) =>
    editor.locator('section.preview-block', { hasText: text }).locator('[data-preview-deleted="block"]').count()
  assert.deepEqual([await deleted('The keeper climbed'), await deleted('It stood 40')], [1, 0])

  await main.evaluate(() => {
    window.__closed = []
    window.__NIMBREL__.event.listen('pdf_preview_closed', (e) => window.__closed.push(e.payload))
  })
  await closeEditor(editor)
  await eventually(() => main.evaluate(() => window.__closed), [{ session_id: id }])
  const draft = JSON.parse(await readFile(join(sessionDir(id), 'draft', 'session.json'), 'utf8'))
  assert.equal(draft.session_id, id)
})
