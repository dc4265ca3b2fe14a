// The editor on a 1,000-page book whose every page opens a contents entry:
// the pages are a real manual's text (its 36 pages over and over), the
// contents panel draws only the rows in sight, scrolls to the last entry and
// jumps to its page; page 1 at 50, 100 and 200 % is kept as a picture.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { after, before, test } from 'node:test'
import { eventually, launchApp, makeHome, nimbrelCmd, pageReady } from './harness.mjs'

const kManual = '/usr/share/doc/libtasn1-doc/libtasn1.pdf'
const kPages = 1000
const kArtifacts = process.env.NIMBREL_E2E_ARTIFACTS ?? join(process.cwd(), 'artifacts')

let home
let app
let main
let editor
let manualPages

// The manual's pages as pdftotext reads them, each as its paragraphs.
async function readManual() {
  const { stdout } = await promisify(execFile)('pdftotext', ['-enc', 'UTF-8', kManual, '-'], { maxBuffer: 1 << 24 })
  return stdout
    .split('\f')
    .map((page) =>
      page
        .split(/\n\s*\n/)
        .map((paragraph) => paragraph.replace(/\s+/g, ' ').trim())
        .filter((paragraph) => paragraph.length > 0),
    )
    .filter((paragraphs) => paragraphs.length > 0)
}

// Markdown of the page's words as printed: its signs are not markup here.
const escaped = (text) => text.replace(/([\\`*_{}[\]()#+\-.!<>|~])/g, '\\$1')

before(async () => {
  manualPages = await readManual()
  home = await makeHome()
  const markdown = Array.from({ length: kPages }, (_, i) => {
    const printed = manualPages[i % manualPages.length]
    return [`<!--NIMBREL_PAGE:${i + 1}-->`, `## Section ${i + 1}`, ...printed.map(escaped)].join('\n\n')
  }).join('\n\n')
  const file = join(home, 'long-manual.md')
  await writeFile(file, markdown)
  const made = await nimbrelCmd(home, '--make-session', {
    markdown: file,
    images: null,
    title: 'Long manual',
    author: null,
    source_pdf_path: kManual,
    start_page: 1,
    end_page: kPages,
  })
  assert.equal(made.code, 0, made.stderr)
  const sessionId = JSON.parse(made.stdout).session_id
  app = await launchApp({ home })
  main = await app.page('main')
  await pageReady(main)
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
  editor = await app.page('preview')
  await pageReady(editor)
  await editor.getByText(`of ${kPages}`).waitFor()
  await editor.locator('.preview-page-content section').first().waitFor()
})

after(async () => {
  await app?.close()
})

const contents = () => editor.getByRole('complementary', { name: 'Table of contents' })
const shownPage = async () => Number(await editor.getByRole('spinbutton', { name: 'Page number' }).inputValue())
// The words of the page as shown, one blank between them.
const words = (text) => text.replace(/\s+/g, ' ').trim()

test('page 1 shows the printed page\'s words at 50, 100 and 200 %', async () => {
  await mkdir(kArtifacts, { recursive: true })
  const zoom = editor.getByRole('combobox', { name: 'Page zoom scale' })
  for (const percent of [50, 100, 200]) {
    await zoom.selectOption(String(percent))
    await editor.waitForTimeout(200)
    // The paper's text as drawn: a part that is not drawn gives none, where
    // its own innerText would give all of its text.
    const shown = words(await editor.locator('article.preview-page').innerText())
    assert.ok(shown.startsWith('Section 1 '), `${percent} %: ${shown.slice(0, 80)}`)
    for (const paragraph of manualPages[0]) {
      assert.ok(shown.includes(paragraph), `page 1 at ${percent} % shows "${paragraph}"`)
    }
    // Drawn at the zoom's scale, and all of it inside the frame that the
    // scroll area reaches: no word lies beyond where the reader can scroll.
    const drawn = await editor.evaluate(() => {
      const box = (element) => {
        const { left, top, right, bottom } = element.getBoundingClientRect()
        return { left, top, right, bottom }
      }
      const page = document.querySelector('.preview-page')
      return {
        scale: page.getBoundingClientRect().width / page.offsetWidth,
        page: box(page),
        frame: box(document.querySelector('.preview-page-frame')),
      }
    })
    assert.ok(Math.abs(drawn.scale - percent / 100) < 0.01, `${percent} %: drawn at ${drawn.scale}`)
    const { page, frame } = drawn
    assert.ok(
      page.left >= frame.left - 1 && page.top >= frame.top - 1 && page.right <= frame.right + 1 && page.bottom <= frame.bottom + 1,
      `${percent} %: page ${JSON.stringify(page)} within frame ${JSON.stringify(frame)}`,
    )
    await editor.screenshot({ path: join(kArtifacts, `long-book-page-1-${percent}.png`) })
  }
  await zoom.selectOption('100')
})

test('the contents of a 1,000-entry book draw the rows in sight, scroll to the last entry and jump to its page', async () => {
  const panel = contents()
  await panel.getByText(`${kPages} chapters`).waitFor()
  const drawn = await panel.locator('li').count()
  assert.ok(drawn > 10 && drawn < 80, `${drawn} rows drawn of ${kPages}`)
  // The list is as tall as all its rows: the scroll bar is the whole book's.
  const heights = await panel.evaluate((aside) => ({
    list: aside.querySelector('ol').offsetHeight,
    row: aside.querySelector('li').offsetHeight,
  }))
  assert.ok(Math.abs(heights.list - kPages * heights.row) <= heights.row, JSON.stringify(heights))

  // Scrolled as a user scrolls it: the wheel, to the end.
  await panel.hover()
  const last = panel.locator(`li[aria-posinset="${kPages}"]`)
  for (let turn = 0; turn < 400 && (await last.count()) === 0; turn++) await editor.mouse.wheel(0, 2000)
  await last.waitFor()
  assert.equal(await last.getAttribute('aria-posinset'), String(kPages))
  assert.equal(await last.locator('.preview-contents-title').innerText(), `Section ${kPages}`)
  const box = await last.boundingBox()
  const view = await panel.boundingBox()
  assert.ok(box.y >= view.y && box.y + box.height <= view.y + view.height + 1, 'the last entry is in sight')
  await editor.screenshot({ path: join(kArtifacts, 'long-book-contents-end.png') })

  await last.locator('.preview-contents-open').click()
  await eventually(shownPage, kPages)
  await eventually(() => last.getAttribute('aria-current'), 'location')
  const lit = editor.locator('section.preview-block-highlight')
  await lit.waitFor()
  assert.equal(words(await lit.innerText()), `Section ${kPages}`)
  const printed = manualPages[(kPages - 1) % manualPages.length]
  const shown = words(await editor.locator('.preview-page-content').innerText())
  for (const paragraph of printed) assert.ok(shown.includes(paragraph), `page ${kPages} shows "${paragraph}"`)
  await editor.screenshot({ path: join(kArtifacts, 'long-book-last-entry.png') })

  // Back to the top: the first entry is drawn again and jumps to page 1.
  await panel.evaluate((aside) => aside.scrollTo(0, 0))
  await panel.locator('li[aria-posinset="1"] .preview-contents-open').click()
  await eventually(shownPage, 1)
})
