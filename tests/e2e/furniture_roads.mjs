// Both roads through the real application on one whole manual, against the
// stand-in OCR service reading the PDF's own text layer: the direct
// conversion (nimbrel-cmd convert_pdf_to_epub) and the preview road (the
// Convert page, the editor with every page turned, "Export EPUB"). Writes
// into OUT_DIR both books, each editor page's innerText (editor-pages.json)
// and screenshots of one page at 50/100/200 %, and prints a JSON summary.
// Run as the e2e suites are (the same environment variables):
//   node tests/e2e/furniture_roads.mjs PDF FROM TO PAGES_TEXT OUT_DIR [SHOT_PAGE]
import { copyFile, mkdir, readdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import {
  convertIntoEditor,
  eventually,
  homeWithLandingRoot,
  launchApp,
  nimbrelCmd,
  openEpub,
  pageReady,
  sendBooksToOwnFolder,
  startFakeServices,
  waitForWindows,
} from './harness.mjs'

const [pdf, fromText, toText, pagesText, outDir, shotText] = process.argv.slice(2)
const from = Number(fromText)
const to = Number(toText)
const shotPage = Number(shotText ?? 2)
await mkdir(outDir, { recursive: true })
const summary = {}

const fake = await startFakeServices({ ocr: { headings: true } })
const home = await homeWithLandingRoot(fake.root)
const exportDir = await sendBooksToOwnFolder(home)
let app = null
try {
  // The direct conversion.
  const request = { pdf_path: pdf, ebook_title: 'Direct road', start_page: from, end_page: to, render_formulas: false }
  const started = Date.now()
  const direct = await nimbrelCmd(home, 'convert_pdf_to_epub', { request })
  summary.direct = { code: direct.code, seconds: (Date.now() - started) / 1000, stdout: direct.stdout.slice(0, 600) }
  if (direct.code !== 0) summary.direct.stderr = direct.stderr.slice(-2000)
  for (const name of await readdir(exportDir).catch(() => [])) {
    if (name.endsWith('.epub')) await copyFile(join(exportDir, name), join(outDir, `direct-${name}`))
  }

  // The preview road.
  app = await launchApp({ home })
  const main = await app.page('main')
  await pageReady(main)
  const editor = await convertIntoEditor(app, main, pdf, pagesText, from, to)
  // A page of nothing but furniture (a blank page of the manual) shows no
  // block and its empty content has no size: the page is drawn once its
  // content is there and the loading bars are gone.
  const pageShown = async () => {
    await editor.locator('.preview-page-content').waitFor({ state: 'attached' })
    await editor.locator('.preview-page-loading').waitFor({ state: 'detached' })
  }
  await pageShown()
  const pageBox = editor.getByRole('spinbutton', { name: 'Page number' })
  const shown = async () => Number(await pageBox.inputValue())
  const next = editor.getByRole('button', { name: 'Next page' })
  const pages = []
  for (let n = 1; n <= to - from + 1; ++n) {
    if (n > 1) {
      await next.click()
      await eventually(shown, n, 20_000)
    }
    await pageShown()
    pages.push(
      await editor.evaluate(() =>
        [...document.querySelectorAll('.preview-block-content')].map((e) => e.innerText).join('\n'),
      ),
    )
    if (n === shotPage) {
      for (const zoom of ['50%', '100%', '200%']) {
        await editor.getByRole('combobox', { name: 'Page zoom scale' }).selectOption({ label: zoom })
        await editor.waitForTimeout(400)
        await editor.screenshot({ path: join(outDir, `editor-page${n}-${zoom.replace('%', '')}.png`) })
      }
      await editor.getByRole('combobox', { name: 'Page zoom scale' }).selectOption({ label: '100%' })
    }
  }
  await writeFile(join(outDir, 'editor-pages.json'), JSON.stringify(pages, null, 1))
  summary.preview = { pages_turned: pages.length }
  await main.evaluate(() => {
    window.__completed = []
    window.__NIMBREL__.event.listen('pdf_preview_completed', (e) => window.__completed.push(e.payload))
  })
  await editor.getByRole('button', { name: 'Export EPUB' }).click()
  await waitForWindows(app.display, (w) => !w.some((x) => x.name === 'Nimbrel Editor'), 180_000)
  await eventually(() => main.evaluate(() => window.__completed.length), 1, 60_000)
  const [completed] = await main.evaluate(() => window.__completed)
  summary.preview.completed = completed
  if (completed.file_path) await copyFile(completed.file_path, join(outDir, 'preview.epub'))
  for (const name of ['preview.epub', ...(await readdir(outDir)).filter((n) => n.startsWith('direct-'))]) {
    const { check } = await openEpub(join(outDir, name)).catch((e) => ({ check: { code: -1, output: String(e) } }))
    summary[name] = { epubcheck_code: check.code, epubcheck: check.output.split('\n').filter((l) => /errors|warnings|ERROR|WARNING/.test(l)).slice(0, 6) }
  }
} finally {
  await app?.close()
  await fake.stop()
  console.log(JSON.stringify(summary, null, 1))
}
