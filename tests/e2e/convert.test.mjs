// The Convert page in the real main window: files are chosen through the
// real file dialog (the path typed with xdotool), counted by the back end.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { copyFile, open, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import {
  eventually,
  homeWithLandingRoot,
  launchApp,
  makeHome,
  nimbrelCmd,
  pageReady,
  recordingOpener,
  sqlite,
  startFakeServices,
  typeKeys,
  viewableWindows,
  waitForWindows,
} from './harness.mjs'

const kManual = '/usr/share/doc/libtasn1-doc/libtasn1.pdf'

const xdoKeys = (text) =>
  [...text].map((c) => ({ '/': 'slash', '.': 'period', '-': 'minus', _: 'underscore', ' ': 'space' })[c] ?? c)

// Clicks `clickTarget`, which opens the file dialog, types `path` into the
// dialog as a user would and waits until the dialog has gone.
async function chooseThroughDialog(app, clickTarget, path) {
  const before = (await viewableWindows(app.display)).map((w) => w.id)
  await clickTarget.click()
  const windows = await waitForWindows(app.display, (w) => w.some((x) => !before.includes(x.id)))
  const dialog = windows.find((x) => !before.includes(x.id))
  await typeKeys(app.display, dialog.id, 'ctrl+a')
  await typeKeys(app.display, dialog.id, ...xdoKeys(path), 'Return')
  await waitForWindows(app.display, (w) => !w.some((x) => x.id === dialog.id))
}

// A file of `bytes` bytes that takes no room on disk (a sparse file).
async function sparseFile(path, bytes) {
  const handle = await open(path, 'w')
  await handle.truncate(bytes)
  await handle.close()
}

// Records in the page every state the progress area passes through: the
// stage label, the elapsed time and the cancel button (null when absent).
async function recordProgress(main) {
  await main.evaluate(() => {
    window.__progressObserver?.disconnect()
    window.__progress = []
    const note = () => {
      const area = document.querySelector('.convert-progress')
      if (!area) return
      const cancel = area.querySelector('.convert-cancel')
      const entry = {
        label: area.querySelector('.convert-stage')?.textContent ?? null,
        elapsed: area.querySelector('.convert-elapsed')?.textContent ?? null,
        cancel: cancel ? `${cancel.textContent.trim()}${cancel.disabled ? ' (disabled)' : ''}` : null,
      }
      const last = window.__progress.at(-1)
      if (JSON.stringify(last) !== JSON.stringify(entry)) window.__progress.push(entry)
    }
    window.__progressObserver = new MutationObserver(note)
    window.__progressObserver.observe(document.body, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
    })
  })
  const entries = () => main.evaluate(() => window.__progress)
  return {
    entries,
    // The labels in the order shown, each once.
    async labels() {
      return (await entries()).map((e) => e.label).filter((label, i, all) => label !== all[i - 1])
    },
  }
}

// Drops `files` on the main window by the X drag-and-drop protocol, as a
// file manager does.
async function dropOnMain(app, ...files) {
  const windows = await waitForWindows(app.display, (w) => named('Nimbrel')(w).length === 1)
  const id = named('Nimbrel')(windows)[0].id
  const outcome = await new Promise((resolve) => {
    execFile(
      process.env.NIMBREL_XDND_DROP,
      [id, ...files],
      { env: { ...process.env, DISPLAY: app.display } },
      (error, _stdout, stderr) => resolve({ code: error ? error.code : 0, stderr }),
    )
  })
  assert.deepEqual(outcome, { code: 0, stderr: '' })
}

// The stage labels shown while the cancel button may still stop the upload.
const kBeforeReading = new Set(['Processing PDF...', 'Uploading PDF...'])

// The close request a user gives with the window's close button.
const requestClose = (main) =>
  main.evaluate(() => {
    setTimeout(() => window.__NIMBREL__.window.getCurrentWindow().then((w) => w.close()), 50)
  })
const named = (name) => (windows) => windows.filter((w) => w.name === name)

const historyIds = async (home) =>
  (await sqlite(home, 'SELECT id FROM conversion_history ORDER BY created_at, rowid;')).split('\n').filter(Boolean)

test('a PDF chosen through the dialog is counted; ranges outside it keep Convert disabled; drops', async () => {
  const app = await launchApp()
  try {
    const main = await app.page('main')
    await pageReady(main)
    const page = main.locator('section.page-convert')
    await page.getByText('Drop your PDF here').waitFor()
    for (const text of ['PDF files up to 250MB', 'Uploaded files are automatically deleted after 7 days.']) {
      await page.getByText(text, { exact: true }).waitFor()
    }

    const choose = (clickTarget, path) => chooseThroughDialog(app, clickTarget, path)

    await choose(page.getByRole('button', { name: 'choose a file' }), kManual)
    await page.getByText('36 pages', { exact: true }).waitFor()
    assert.equal(await page.locator('.convert-file-name').textContent(), 'libtasn1.pdf')
    // 262961 bytes.
    assert.equal(await page.locator('.convert-file-size').textContent(), '256.8 KB')
    assert.equal(await page.locator('.convert-radio span').first().textContent(), 'All pages (36)')
    const convert = page.getByRole('button', { name: 'Convert', exact: true })
    assert.equal(await convert.isEnabled(), true)

    await page.getByLabel('Page range').check()
    const hint = page.getByText('Enter a page range between 1 and 36.', { exact: true })
    const rows = [
      // from, to, accepted
      ['0', '5', false],
      ['4', '37', false],
      ['5', '4', false],
      ['2', '4', true],
    ]
    for (const [from, to, accepted] of rows) {
      await page.getByLabel('From').fill(from)
      await page.getByLabel('to', { exact: true }).fill(to)
      assert.deepEqual([await convert.isEnabled(), await hint.isVisible()], [accepted, !accepted], `${from}-${to}`)
    }
    await page.getByLabel('All pages').check()
    assert.equal(await convert.isEnabled(), true)

    // A text file named like a PDF: no pages, nothing to convert.
    const notes = join(app.home, 'notes.pdf')
    await writeFile(notes, 'just some notes\n')
    await choose(page.getByRole('button', { name: 'Change file' }), notes)
    await main.locator('.toast', { hasText: 'Failed to count PDF pages' }).waitFor()
    assert.equal(await page.locator('.convert-file-name').textContent(), 'notes.pdf')
    await page.getByText('0 pages', { exact: true }).waitFor()
    assert.equal(await convert.isEnabled(), false)

    await page.getByRole('button', { name: 'Remove file' }).click()
    await page.getByText('Drop your PDF here').waitFor()

    // Dropped files: a picture is refused, a PDF named in capitals is taken.
    const picture = join(app.home, 'cover.png')
    await writeFile(picture, 'not really a picture')
    await dropOnMain(app, picture)
    await main.locator('.toast', { hasText: 'Please select a PDF file' }).waitFor()
    await page.getByText('Drop your PDF here').waitFor()
    const book = join(app.home, 'BOOK.PDF')
    await copyFile(kManual, book)
    await dropOnMain(app, book)
    await page.getByText('36 pages', { exact: true }).waitFor()
    assert.equal(await page.locator('.convert-file-name').textContent(), 'BOOK.PDF')
  } finally {
    await app.close()
  }
})
