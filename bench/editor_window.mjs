// The book editor on a 1,000-page session whose every page holds four
// pictures of about 250 KB: opening until page 1 shows, beside the same
// opening of a 5-page session of the same pages in the same run (the two
// alternate, so that a busier minute of the machine falls on both), with the
// long opening broken down by the editor's own marks (the session command,
// the contents panel, page 1); the same one-page turn to a page in the cache
// and to one that is not, and deleting a paragraph (page save and settings
// save). Medians of 7 runs, measured inside the editor's page; beside them,
// in the same run, the back end's commands alone as the main window sends
// them.
import { mkdir, writeFile } from 'node:fs/promises'
import { randomBytes } from 'node:crypto'
import { join } from 'node:path'
import { launchApp, makeHome, nimbrelCmd, pageReady } from '../tests/e2e/harness.mjs'
import { rgbPng } from '../tests/e2e/png.mjs'
import { loadAverage, median } from './bench_util.mjs'

const kPages = 1000
const kShortPages = 5
const kRuns = 7
const settle = () => new Promise((r) => setTimeout(r, 1500)) // the neighbours' prefetch

// A PNG of noise, which does not compress: about 250 KB of pixels.
function noisePng(width, height) {
  return rgbPng(width, height, () => randomBytes(width * 3), { level: 0 })
}

const home = await makeHome()
const pictures = join(home, 'pictures')
await mkdir(pictures, { recursive: true })
for (let k = 0; k < 4; k++) await writeFile(join(pictures, `p${k}.png`), noisePng(290, 290))

// Every page opens with a heading, so that every page is a contents entry.
async function makeSession(pageCount, title) {
  const pages = Array.from({ length: pageCount }, (_, i) =>
    [
      `<!--NIMBREL_PAGE:${i + 1}-->`,
      `## Section ${i + 1}`,
      `First paragraph of page ${i + 1}.`,
      ...Array.from({ length: 4 }, (_, k) => `![Picture ${k}](images/p${k}.png)`),
      `Last paragraph of page ${i + 1}.`,
    ].join('\n\n'),
  )
  const markdown = join(home, `${title}.md`)
  await writeFile(markdown, pages.join('\n\n'))
  const made = await nimbrelCmd(home, '--make-session', {
    markdown,
    images: pictures,
    title,
    author: null,
    source_pdf_path: '/books/long.pdf',
    start_page: 1,
    end_page: pageCount,
  })
  if (made.code !== 0) throw new Error(made.stderr)
  return JSON.parse(made.stdout).session_id
}
const sessionId = await makeSession(kPages, 'Long book')
const shortSessionId = await makeSession(kShortPages, 'Short book')
// A deletion ends in a settings save; without that command it cannot be timed.
const settingsProbe = await nimbrelCmd(home, 'update_pdf_preview_settings', {})
const canDelete = !settingsProbe.stderr.includes('Command update_pdf_preview_settings not found')

const app = await launchApp({ home })
const loadBefore = await loadAverage()
try {
  const main = await app.page('main')
  await pageReady(main)
  const open = [], shortOpen = [], uncached = [], cached = [], deletion = []
  // The long opening's parts, from the editor's marks: from the window's
  // creation until the editor asks for the session, the command as the
  // editor waits for it, the contents panel's entries on screen and page 1
  // painted, both after the command's answer.
  const parts = { window: [], command: [], contents: [], page: [] }
  // Opens the editor on a session and waits until page 1's first block is
  // there; returns the time and the editor's marks (epoch milliseconds).
  async function openEditor(id) {
    const start = Date.now()
    await main.evaluate(
      (session) =>
        window.__NIMBREL__.window.AppWindow.create('preview', {
          title: 'Nimbrel Editor',
          width: 1280,
          height: 820,
          url: `/?window=preview&session=${encodeURIComponent(session)}`,
        }),
      id,
    )
    const editor = await app.page('preview')
    await editor.waitForFunction(() => document.querySelector('.preview-page-content section'), null, {
      timeout: 60_000,
      polling: 10,
    })
    const took = Date.now() - start
    // The marks that come after page 1 (the contents panel, the paint).
    await new Promise((r) => setTimeout(r, 300))
    const marks = await editor.evaluate(() =>
      Object.fromEntries(
        performance.getEntriesByType('mark').map((mark) => [mark.name, performance.timeOrigin + mark.startTime]),
      ),
    )
    return { editor, took, start, marks }
  }
  async function closeEditor() {
    await main.evaluate(() => window.__NIMBREL__.window.AppWindow.getByLabel('preview').then((w) => w.destroy()))
    await new Promise((r) => setTimeout(r, 500))
  }
  const shortParts = { command: [], page: [] }
  async function openShort() {
    const { took, marks } = await openEditor(shortSessionId)
    shortOpen.push(took)
    shortParts.command.push(marks['nimbrel-editor-session'] - marks['nimbrel-editor-start'])
    shortParts.page.push(marks['nimbrel-editor-first-page'] - marks['nimbrel-editor-session'])
    await closeEditor()
  }
  for (let run = 0; run < kRuns; run++) {
    if (run % 2 === 1) await openShort()
    const { editor, took, start, marks } = await openEditor(sessionId)
    open.push(took)
    const mark = (name) => marks[`nimbrel-editor-${name}`] ?? NaN
    parts.window.push(mark('start') - start)
    parts.command.push(mark('session') - mark('start'))
    parts.contents.push(mark('contents') - mark('session'))
    parts.page.push(mark('first-page') - mark('session'))
    const pageNumber = editor.getByRole('spinbutton', { name: 'Page number' })
    // Time from the action until the page's first block is on screen.
    const turn = (target) =>
      editor.evaluate(
        (page) =>
          new Promise((resolve) => {
            const box = document.querySelector('input[aria-label="Page number"]')
            const start = performance.now()
            box.value = String(page)
            box.dispatchEvent(new Event('input'))
            box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }))
            const poll = () => {
              const first = document.querySelector('.preview-page-content section')
              if (first?.textContent.includes(`Section ${page}`)) requestAnimationFrame(() => resolve(performance.now() - start))
              else requestAnimationFrame(poll)
            }
            poll()
          }),
        target,
      )
    // From a page whose neighbours are in the cache, one page on (cached),
    // then, from there, two pages on: the page after the neighbours, not
    // cached. The first jump only brings the editor there.
    const far = 500 + run * 20
    await turn(far)
    await settle()
    cached.push(await turn(far + 1))
    await settle()
    uncached.push(await turn(far + 3))
    await settle()
    if (canDelete) await editor.locator('section.preview-block', { hasText: 'First paragraph' }).click()
    if (canDelete) deletion.push(
      await editor.evaluate(
        () =>
          new Promise((resolve) => {
            const button = [...document.querySelectorAll('.preview-block-toolbar button')].find((b) =>
              b.textContent.includes('Delete'),
            )
            const start = performance.now()
            button.click()
            const poll = () => {
              const done = [...document.querySelectorAll('.preview-block-toolbar button')].some(
                (b) => b.textContent.includes('Restore') && !b.disabled,
              )
              if (done) resolve(performance.now() - start)
              else requestAnimationFrame(poll)
            }
            poll()
          }),
      ),
    )
    await pageNumber.focus()
    await closeEditor()
    if (run % 2 === 0) await openShort()
  }
  // The back end's part, without the editor: the commands it sends, from the
  // main window. The settings save reads every page file to check the
  // contents' entries (which the deletion's settings save does too).
  const timed = (name, args) =>
    main.evaluate(
      async ([command, commandArgs]) => {
        const start = performance.now()
        await window.__NIMBREL__.core.invoke(command, commandArgs)
        return performance.now() - start
      },
      [name, args],
    )
  const command = [], shortCommand = [], pageRead = [], settingsSave = []
  const summary = await main.evaluate((id) => window.__NIMBREL__.core.invoke('get_pdf_preview_session', { sessionId: id }), sessionId)
  const settingsRequest = {
    session_id: sessionId,
    title: summary.title,
    author: summary.author,
    chapters: summary.chapters,
    style: summary.style,
    cover_path: null,
    remove_cover: false,
  }
  for (let run = 0; run < kRuns; run++) {
    command.push(await timed('get_pdf_preview_session', { sessionId }))
    shortCommand.push(await timed('get_pdf_preview_session', { sessionId: shortSessionId }))
    pageRead.push(await timed('get_pdf_preview_page', { sessionId, pageIndex: 700 + run }))
    if (canDelete) settingsSave.push(await timed('update_pdf_preview_settings', { request: settingsRequest }))
  }
  const loadAfter = await loadAverage()
  const list = (values) => values.map((v) => v.toFixed(0)).join(' ')
  console.log(`load average: ${loadBefore} at the start, ${loadAfter} at the end`)
  console.log(`editor open, 1,000 pages, until page 1 shows: median ${median(open)} ms (goal < 1500; ${open.join(' ')})`)
  console.log(`editor open, 5 pages, until page 1 shows: median ${median(shortOpen)} ms (${shortOpen.join(' ')})`)
  console.log(`editor open, 1,000 pages / 5 pages: ${(median(open) / median(shortOpen)).toFixed(2)} (goal <= 1.30)`)
  console.log(`  the 1,000-page opening: window until the editor asks: median ${median(parts.window).toFixed(0)} ms (${list(parts.window)})`)
  console.log(`    get_pdf_preview_session as the editor waits: median ${median(parts.command).toFixed(0)} ms (${list(parts.command)})`)
  console.log(`    after its answer, page 1 painted: median ${median(parts.page).toFixed(0)} ms (${list(parts.page)})`)
  console.log(`    after its answer, the contents panel drawn: median ${median(parts.contents).toFixed(0)} ms (${list(parts.contents)})`)
  console.log(`  the 5-page opening: get_pdf_preview_session as the editor waits: median ${median(shortParts.command).toFixed(0)} ms (${list(shortParts.command)}); after its answer, page 1 painted: median ${median(shortParts.page).toFixed(0)} ms (${list(shortParts.page)})`)
  console.log(`  of which get_pdf_preview_session alone: median ${median(command).toFixed(0)} ms (${list(command)})`)
  console.log(`  get_pdf_preview_session alone, 5 pages: median ${median(shortCommand).toFixed(1)} ms (${list(shortCommand)}); 1,000 / 5: ${(median(command) / median(shortCommand)).toFixed(2)}`)
  console.log(`page turn, cached: median ${median(cached).toFixed(1)} ms (goal < 80; ${list(cached)})`)
  console.log(`the same turn, not cached, four 250 KB pictures: median ${median(uncached).toFixed(1)} ms (goal < 200; ${list(uncached)})`)
  console.log(`  of which get_pdf_preview_page alone: median ${median(pageRead).toFixed(1)} ms (${list(pageRead)})`)
  if (canDelete) {
    console.log(`delete a paragraph (page and settings save): median ${median(deletion).toFixed(1)} ms (goal < 300; ${list(deletion)})`)
    console.log(`  of which update_pdf_preview_settings alone: median ${median(settingsSave).toFixed(1)} ms (${list(settingsSave)})`)
  } else {
    console.log('delete a paragraph: not measured, update_pdf_preview_settings is not built')
  }
} finally {
  await app.close()
}
