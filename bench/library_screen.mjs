// The Library screen on 10,000 exported books: from the "Library" click to
// the tenth row on screen, inside the main window's page, median of 5 runs.
// Beside it, in the same run, the back end alone: nimbrel-cmd answering
// get_pdf_history_items on the same home.
import { mkdir, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { performance } from 'node:perf_hooks'
import { launchApp, makeHome, nimbrelCmd, pageReady, sqlite } from '../tests/e2e/harness.mjs'

const kRows = 10_000
const kRuns = 5
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]

const home = await makeHome()
await nimbrelCmd(home, 'health_check')
const books = join(home, 'Books')
await mkdir(books)
const book = join(books, 'Book.epub')
await writeFile(book, 'epub')
await sqlite(
  home,
  `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${kRows})
   INSERT INTO conversion_history (id, title, conversion_type, file_path, filename, created_at, completed_at, status)
   SELECT 'h' || i, 'Book ' || i, 'pdf', '${book}', 'Book.epub', 1741089600 - i, 1741089600 - i, 'success' FROM n;
   INSERT INTO ebooks_library (id, title, original_format, file_path, filename, file_size, created_at, conversion_history_id)
   SELECT 'e' || substr(id, 2), title, 'pdf', file_path, filename, 4, created_at, id FROM conversion_history;`,
)

const cmdTimes = []
for (let i = 0; i < kRuns; i++) {
  const start = performance.now()
  await nimbrelCmd(home, 'get_pdf_history_items', { limit: null })
  cmdTimes.push(performance.now() - start)
}

const app = await launchApp({ home })
try {
  const main = await app.page('main')
  await pageReady(main)
  const screenTimes = []
  for (let i = 0; i < kRuns; i++) {
    await main.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Convert' }).click()
    screenTimes.push(
      await main.evaluate(
        () =>
          new Promise((resolve) => {
            const button = [...document.querySelectorAll('.top-bar-nav button')].find(
              (b) => b.textContent.trim() === 'Library',
            )
            const start = performance.now()
            const poll = () => {
              if (document.querySelector('.history-row:nth-child(10)')) {
                // Shown: the frame after the row entered the page.
                requestAnimationFrame(() => resolve(performance.now() - start))
              } else {
                requestAnimationFrame(poll)
              }
            }
            button.click()
            poll()
          }),
      ),
    )
  }
  const fmt = (values) => values.map((v) => Math.round(v)).join(' ')
  console.log(`library screen, "Library" click to tenth row shown (${kRows} books): median ${Math.round(median(screenTimes))} ms over ${kRuns} runs (${fmt(screenTimes)}); goal < 300 ms`)
  console.log(`back end alone, nimbrel-cmd get_pdf_history_items (process start included): median ${Math.round(median(cmdTimes))} ms over ${kRuns} runs (${fmt(cmdTimes)})`)
} finally {
  await app.close()
}
