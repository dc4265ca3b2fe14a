// The Library page over the real back end: rows come from the history
// database and the sessions folder that the test prepares in the home.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdir, opendir, rm, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import {
  dataDirOf,
  eventually,
  launchApp,
  makeHome,
  nimbrelCmd,
  pageReady,
  recordBridgeCalls,
  recordingOpener,
  sqlite,
  waitForWindows,
} from './harness.mjs'

const kArtifacts = process.env.NIMBREL_E2E_ARTIFACTS ?? join(process.cwd(), 'artifacts')
const kCreatedAt = 1741089600 // Mar 4, 2025

const q = (text) => (text === null || text === undefined ? 'NULL' : `'${String(text).replaceAll("'", "''")}'`)

// Conversions: {id, title, createdAt, filePath, filename}. One with a file
// path is a book of the library as well (listed even when the file is gone);
// one without is listed only when its session folder has a checkpoint.
function insertRows(rows) {
  const history = rows
    .map(
      (r) =>
        `(${q(r.id)}, ${q(r.title)}, 'pdf', ${q(r.filePath)}, ${q(r.filename)}, ${r.createdAt}, 'success')`,
    )
    .join(',')
  const books = rows
    .filter((r) => r.filePath)
    .map((r) => `(${q(`book-${r.id}`)}, ${q(r.title)}, 'pdf', ${q(r.filePath)}, ${q(r.filename)}, ${r.createdAt}, ${q(r.id)})`)
    .join(',')
  return (
    `INSERT INTO conversion_history (id, title, conversion_type, file_path, filename, created_at, status) VALUES ${history};` +
    (books
      ? `INSERT INTO ebooks_library (id, title, original_format, file_path, filename, created_at, conversion_history_id) VALUES ${books};`
      : '')
  )
}

const kClear = 'DELETE FROM ebooks_library; DELETE FROM conversion_history;'

function numbered(n, book) {
  return Array.from({ length: n }, (_, i) => ({
    id: `row-${i}`,
    title: `Book ${i}`,
    createdAt: kCreatedAt - i * 86400,
    filePath: book,
    filename: 'Book.epub',
  }))
}

// A preparation checkpoint: the row can be edited.
async function checkpoint(home, id) {
  const folder = join(dataDirOf(home), 'preview_sessions', id)
  await mkdir(folder, { recursive: true })
  await writeFile(join(folder, 'pending_conversion.json'), '{}')
}

test('the Library lists, pages, reveals and edits books, and reloads after an export', async () => {
  const home = await makeHome()
  const init = await nimbrelCmd(home, 'health_check')
  assert.equal(init.code, 0, init.stderr)
  const books = join(home, 'Books')
  await mkdir(books)
  const book = join(books, 'Book.epub')
  await writeFile(book, 'epub')
  const opener = await recordingOpener()
  const app = await launchApp({ home, env: opener.env })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const nav = main.getByRole('navigation', { name: 'Main navigation' })
    const library = main.getByRole('region', { name: 'Library' })
    const openLibrary = () => nav.getByRole('button', { name: 'Library' }).click()
    const pager = main.getByRole('navigation', { name: 'Library pages' })
    const rows = library.locator('.history-row')
    const pageText = () => pager.locator('span').innerText()

    // Empty: the invitation to convert, no pager; "Convert" leads to the Convert page.
    await openLibrary()
    await library.getByRole('heading', { name: 'Your books will appear here' }).waitFor()
    assert.equal(await pager.count(), 0)
    await library.getByRole('button', { name: 'Convert' }).click()
    assert.equal(await nav.getByRole('button', { name: 'Convert' }).getAttribute('aria-current'), 'page')
    assert.equal(await main.locator('.page-library').count(), 0)

    // Eleven books: two pages; the newest carries the file, one has lost it.
    const eleven = numbered(11, book)
    eleven[1].filePath = join(books, 'Gone.epub')
    eleven[1].filename = 'Gone.epub'
    await sqlite(home, insertRows(eleven))
    await openLibrary()
    await pager.waitFor()
    assert.equal(await pageText(), 'Page 1 of 2')
    assert.equal(await rows.count(), 10)
    const first = rows.nth(0)
    assert.equal(await first.locator('.history-book-date').innerText(), 'Mar 4, 2025 · Book.epub')
    assert.equal((await first.locator('.history-chip').innerText()).trim(), 'EPUB exported')
    assert.equal(await first.getByRole('button', { name: 'Show in folder' }).count(), 1)
    assert.equal(await first.getByRole('button', { name: 'Edit' }).isDisabled(), true)
    const gone = rows.nth(1)
    assert.equal((await gone.locator('.history-chip').innerText()).trim(), 'Not exported')
    assert.equal(await gone.getByRole('button', { name: 'Show in folder' }).count(), 0)

    const list = await library.locator('.history-list').boundingBox()
    assert.equal(list.width, 880)
    for (const box of await rows.evaluateAll((els) => els.map((e) => e.getBoundingClientRect().height))) {
      assert.ok(box >= 76, `row height ${box}`)
    }
    await mkdir(kArtifacts, { recursive: true })
    await main.screenshot({ path: join(kArtifacts, 'library.png') })

    assert.equal(await pager.getByRole('button', { name: 'Previous' }).isDisabled(), true)
    await pager.getByRole('button', { name: 'Next' }).click()
    await eventually(pageText, 'Page 2 of 2')
    assert.equal(await rows.count(), 1)
    assert.equal(await pager.getByRole('button', { name: 'Next' }).isDisabled(), true)
    await pager.getByRole('button', { name: 'Previous' }).click()
    await eventually(pageText, 'Page 1 of 2')

    // "Show in folder" hands the book's folder to the desktop; a file gone since the load fails.
    await first.getByRole('button', { name: 'Show in folder' }).click()
    await eventually(opener.opened, [`file://${books}`])
    await rm(book)
    await first.getByRole('button', { name: 'Show in folder' }).click()
    await main.locator('.toast', { hasText: 'Failed to show file in folder' }).waitFor()

    // "Edit" opens one editor on the row's session; a second "Edit" only raises it.
    const sessions = ['0b6e2a4c-8f0e-4d52-9a43-5d1c3e7f9a01', '7c1d9e55-2b3a-4f6e-8d70-a1b2c3d4e5f6']
    await sqlite(home, kClear + insertRows(sessions.map((id, i) => ({ id, title: `Draft ${i}`, createdAt: kCreatedAt - i }))))
    for (const id of sessions) await checkpoint(home, id)
    await library.getByRole('button', { name: 'Refresh' }).click()
    await eventually(() => rows.count(), 2)
    await rows.nth(0).getByRole('button', { name: 'Edit' }).click()
    const editor = await app.page('preview')
    assert.equal(new URL(editor.url()).search, `?window=preview&session=${sessions[0]}`)
    await waitForWindows(app.display, (w) => w.filter((x) => x.name === 'Nimbrel Editor').length === 1)
    await main.bringToFront()
    await eventually(() => editor.evaluate(() => document.hasFocus()), false)
    await rows.nth(1).getByRole('button', { name: 'Edit' }).click()
    await eventually(() => editor.evaluate(() => document.hasFocus()), true)
    const editors = app.pages().filter((p) => p.url().includes('window=preview'))
    assert.equal(editors.length, 1)
    assert.equal(new URL(editors[0].url()).searchParams.get('session'), sessions[0])

    // An export in the editor reloads the list, shown or hidden.
    await pageReady(editor)
    const fresh = '11111111-2222-4333-8444-555555555555'
    await sqlite(home, insertRows([{ id: fresh, title: 'Fresh export', createdAt: kCreatedAt + 10 }]))
    await checkpoint(home, fresh)
    const emitCompleted = () =>
      editor.evaluate(() => window.__NIMBREL__.event.emit('pdf_preview_completed', { success: true, message: 'ok', file_path: null, filename: null }))
    await emitCompleted()
    await library.getByText('Fresh export').waitFor()
    await nav.getByRole('button', { name: 'Convert' }).click()
    const calls = await recordBridgeCalls(main)
    await emitCompleted()
    await eventually(() => calls.count('get_pdf_history_items'), 1)

    // Page 3 of 25; ten rows deleted meanwhile: "Refresh" lands on the last page left.
    await sqlite(home, kClear + insertRows(numbered(25, book)))
    await openLibrary()
    await eventually(pageText, 'Page 1 of 3')
    await pager.getByRole('button', { name: 'Next' }).click()
    await pager.getByRole('button', { name: 'Next' }).click()
    await eventually(pageText, 'Page 3 of 3')
    const tenIds = numbered(10).map((r) => q(r.id)).join(',')
    await sqlite(
      home,
      `DELETE FROM ebooks_library WHERE conversion_history_id IN (${tenIds}); DELETE FROM conversion_history WHERE id IN (${tenIds});`,
    )
    await library.getByRole('button', { name: 'Refresh' }).click()
    await eventually(pageText, 'Page 2 of 2')

    // Another process holds the database: the page says it is loading and Refresh waits.
    const holder = spawn('sqlite3', [join(dataDirOf(home), 'nimbrel.db')], { stdio: ['pipe', 'ignore', 'ignore'] })
    holder.stdin.write('BEGIN EXCLUSIVE;\nSELECT 1;\n')
    await new Promise((r) => setTimeout(r, 300))
    await library.getByRole('button', { name: 'Refresh' }).click()
    await library.getByRole('status').filter({ hasText: 'Loading your files…' }).waitFor()
    assert.equal(await library.getByRole('button', { name: 'Refresh' }).isDisabled(), true)
    assert.equal(await pager.count(), 0)
    holder.stdin.end('COMMIT;\n')
    await new Promise((r) => holder.once('exit', r))
    await eventually(pageText, 'Page 2 of 2', 10_000)

    // A broken library table: the error body; mended, "Try again" lists again.
    await sqlite(home, 'ALTER TABLE ebooks_library RENAME TO ebooks_library_away;')
    await library.getByRole('button', { name: 'Refresh' }).click()
    const alert = library.getByRole('alert')
    await alert.getByRole('heading', { name: 'Could not load library' }).waitFor()
    assert.equal(await alert.locator('p').innerText(), 'Could not load library')
    assert.equal(await pager.count(), 0)
    await sqlite(home, 'ALTER TABLE ebooks_library_away RENAME TO ebooks_library;')
    await alert.getByRole('button', { name: 'Try again' }).click()
    await eventually(pageText, 'Page 2 of 2')
  } finally {
    await app.close()
    await opener.remove()
  }
})

test('a sessions folder entry that cannot be read hides no other session from the Library', async () => {
  const preload = process.env.NIMBREL_UNREADABLE_ENTRY
  assert.ok(preload, 'NIMBREL_UNREADABLE_ENTRY must name the preload library')
  const home = await makeHome()
  const init = await nimbrelCmd(home, 'health_check')
  assert.equal(init.code, 0, init.stderr)
  const markdown = join(home, 'book.md')
  await writeFile(
    markdown,
    '<!--NIMBREL_PAGE:1-->\n# Introduction\n\nLibtasn1 is the ASN.1 library used by GnuTLS, p11-kit and some other packages.\n',
  )
  const titles = ['GNU ASN.1 library', 'R Installation and Administration', 'Writing R Extensions']
  for (const title of titles) {
    const made = await nimbrelCmd(home, '--make-session', {
      markdown,
      images: null,
      title,
      author: null,
      source_pdf_path: '/usr/share/doc/libtasn1-doc/libtasn1.pdf',
      start_page: 1,
      end_page: 1,
    })
    assert.equal(made.code, 0, made.stderr)
  }
  // The entry that fails is the middle one in the folder's own order, so that
  // good sessions stand on both sides of it.
  const order = []
  for await (const entry of await opendir(join(dataDirOf(home), 'preview_sessions'))) order.push(entry.name)
  assert.equal(order.length, 3)
  const listed = await nimbrelCmd(home, 'get_pdf_history_items')
  assert.equal(JSON.parse(listed.stdout).length, 3, 'all three sessions list without the failing entry')

  const app = await launchApp({ home, env: { LD_PRELOAD: preload, NIMBREL_TEST_UNREADABLE_ENTRY: order[1] } })
  try {
    const main = await app.page('main')
    await pageReady(main)
    await main.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Library' }).click()
    const library = main.getByRole('region', { name: 'Library' })
    const rows = library.locator('.history-row')
    await eventually(() => rows.count(), 2)
    const shown = await rows.locator('.history-book-title').allInnerTexts()
    const expected = []
    for (const id of [order[0], order[2]]) {
      const row = JSON.parse(listed.stdout).find((item) => item.session_id === id)
      expected.push(row.title)
    }
    assert.deepEqual([...shown].sort(), expected.sort())
    for (let i = 0; i < 2; i++) assert.equal(await rows.nth(i).getByRole('button', { name: 'Edit' }).isDisabled(), false)
    await mkdir(kArtifacts, { recursive: true })
    await main.screenshot({ path: join(kArtifacts, 'library-unreadable-entry.png') })
  } finally {
    await app.close()
  }
})
