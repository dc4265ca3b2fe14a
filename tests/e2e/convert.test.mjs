// The Convert page in the real main window: files are chosen through the
// real file dialog (the path typed with xdotool), counted by the back end.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { copyFile, open, readdir, stat, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import {
  chooseThroughDialog,
  copyThroughMenu,
  dataDirOf,
  dropFiles,
  eventually,
  homeEnv,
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

// Drops `files` on the main window, as a file manager does.
async function dropOnMain(app, ...files) {
  assert.deepEqual(await dropFiles(app, 'Nimbrel', ...files), { code: 0, stderr: '' })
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

    // The controls are the app's, not the web view's: drawn radios and
    // switch, fields as the editor's, the page's one type size, and one focus
    // ring in the primary colour (the web view's own is orange).
    await page.getByLabel('From').focus()
    await main.keyboard.press('Shift+Tab')
    const looks = await page.evaluate((section) => {
      const style = (selector) => getComputedStyle(section.querySelector(selector))
      const focused = getComputedStyle(document.activeElement)
      return {
        focused: document.activeElement.getAttribute('value'),
        ring: [focused.outlineStyle, focused.outlineColor],
        radio: style('.convert-radio input').appearance,
        switchRole: section.querySelector('.convert-switch input').getAttribute('role'),
        track: style('.convert-switch .settings-switch-track').display,
        field: [style('.convert-range input').height, style('.convert-range input').borderRadius],
        sizes: ['legend', '.convert-radio', '.convert-range', '.convert-switch'].map((s) => style(s).fontSize),
      }
    })
    assert.deepEqual(looks, {
      focused: 'range',
      ring: ['solid', 'rgb(28, 25, 23)'],
      radio: 'none',
      switchRole: 'switch',
      track: 'block',
      field: ['32px', '8px'],
      sizes: ['14px', '14px', '14px', '14px'],
    })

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

test('managed route: the stages, the editor on the new session, its close and its export; a range and formulas', async () => {
  const fake = await startFakeServices({
    // Slow enough that every stage is seen and the clock moves on.
    faults: [
      { method: 'PUT', path: '/r2/upload/*', delay_ms: 1500 },
      { method: 'POST', path: '/api/jobs/*/ocr', delay_ms: 2500 },
    ],
  })
  const opener = await recordingOpener()
  const home = await homeWithLandingRoot(fake.root)
  const app = await launchApp({ home, env: opener.env })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const page = main.locator('section.page-convert')
    const convert = page.getByRole('button', { name: 'Convert', exact: true })

    // Without an own key, a file over 250 MB is refused before anything changes.
    const big = join(app.home, 'big.pdf')
    await sparseFile(big, 300 * 1024 * 1024)
    await chooseThroughDialog(app, page.getByRole('button', { name: 'choose a file' }), big)
    await main.locator('.toast', { hasText: 'File is too large (max 250MB)' }).waitFor()
    await page.getByText('Drop your PDF here').waitFor()

    await chooseThroughDialog(app, page.getByRole('button', { name: 'choose a file' }), kManual)
    await page.getByText('36 pages', { exact: true }).waitFor()

    // All pages, no formulas.
    const progress = await recordProgress(main)
    await convert.click()
    const windows = await waitForWindows(app.display, (w) => named('Nimbrel Editor')(w).length === 1, 60_000)
    const editorFrame = named('Nimbrel Editor')(windows)[0]
    assert.deepEqual([editorFrame.width, editorFrame.height], [1280, 820])
    await page.getByText('Your PDF is ready to review', { exact: true }).waitFor()
    // The message is one of the shell's copy regions.
    assert.equal(await copyThroughMenu(main, page.getByText('Your PDF is ready to review')), 'Your PDF is ready to review')
    assert.deepEqual(await progress.labels(), [
      'Processing PDF...',
      'Uploading PDF...',
      'Reading PDF...',
      'Preparing preview...',
    ])
    const shown = await progress.entries()
    for (const entry of shown) {
      assert.equal(entry.cancel, kBeforeReading.has(entry.label) ? 'Cancel conversion' : null, JSON.stringify(entry))
    }
    // The clock: mm:ss, from 00:00, one second at a time, through both delays.
    const times = shown.map((e) => e.elapsed).filter((t, i, all) => t !== all[i - 1])
    assert.ok(times.every((t) => /^\d\d:\d\d$/.test(t)), times.join(' '))
    const seconds = times.map((t) => Number(t.slice(0, 2)) * 60 + Number(t.slice(3)))
    assert.deepEqual(
      seconds,
      seconds.map((_, i) => i),
      times.join(' '),
    )
    assert.ok(seconds.at(-1) >= 3, times.join(' '))

    const [firstId] = await historyIds(home)
    const editor = await app.page('preview')
    assert.equal(new URL(editor.url()).search, `?window=preview&session=${firstId}`)
    assert.equal(await convert.isEnabled(), false)

    // "Review EPUB" raises the open editor and opens no second one.
    await page.getByRole('button', { name: 'Review EPUB' }).click()
    await new Promise((r) => setTimeout(r, 500))
    assert.equal(named('Nimbrel Editor')(await viewableWindows(app.display)).length, 1)
    assert.equal(app.pages().filter((p) => p.url().includes('window=preview')).length, 1)

    // The user closes the editor: the review is over, a new conversion may start.
    await editor.getByRole('button', { name: 'Export EPUB' }).waitFor()
    await requestClose(editor)
    await waitForWindows(app.display, (w) => named('Nimbrel Editor')(w).length === 0)
    await page.getByText('Your PDF is ready to review').waitFor({ state: 'detached' })
    assert.equal(await convert.isEnabled(), true)
    assert.equal(await page.locator('.convert-result').count(), 0)

    // Pages 2 to 4 with a formula on the first of them: the job is for
    // three pages, and the formula is rendered before the book is built.
    await fake.scenario({
      faults: [{ method: 'POST', path: '/api/jobs/*/ocr', delay_ms: 1500 }],
      ocr: { append_markdown: '\n\n$$\\int_0^1 x^2 \\, dx = \\frac{1}{3}$$\n' },
    })
    await page.getByLabel('Page range').check()
    await page.getByLabel('From').fill('2')
    await page.getByLabel('to', { exact: true }).fill('4')
    await page.getByLabel('Extract math formulas').check()
    const ranged = await recordProgress(main)
    await convert.click()
    await waitForWindows(app.display, (w) => named('Nimbrel Editor')(w).length === 1, 60_000)
    await page.getByText('Your PDF is ready to review', { exact: true }).waitFor()
    const labels = await ranged.labels()
    assert.deepEqual(labels.slice(-3), ['Reading PDF...', 'Rendering formulas...', 'Building EPUB...'], labels.join(' '))
    const jobs = (await fake.journal()).filter((e) => e.method === 'POST' && e.path === '/api/jobs')
    assert.deepEqual(
      jobs.map((e) => e.body.page_count),
      [36, 3],
    )
    const ids = await historyIds(home)
    assert.equal(ids.length, 2)
    const second = await app.pageWhere((url) => url.includes(`session=${ids[1]}`))

    // The user exports the book from the editor, which then closes; the
    // export itself opens the folder once (the default setting).
    await second.getByRole('button', { name: 'Export EPUB' }).click()
    await page.getByText('EPUB exported', { exact: true }).waitFor({ timeout: 30_000 })
    await waitForWindows(app.display, (w) => named('Nimbrel Editor')(w).length === 0)
    assert.equal(await page.locator('.convert-result-name').textContent(), 'libtasn1.epub')
    assert.equal(await convert.isEnabled(), true)
    const downloads = join(app.home, 'Downloads')
    assert.ok((await stat(join(downloads, 'libtasn1.epub'))).size > 0)
    await eventually(opener.opened, [`file://${downloads}`])
    await page.getByRole('button', { name: 'Show in folder' }).click()
    await eventually(opener.opened, [`file://${downloads}`, `file://${downloads}`])
  } finally {
    await app.close()
    await opener.remove()
    await fake.stop()
  }
})

test('drops; cancel while the upload is held; the close question only while converting', async () => {
  const fake = await startFakeServices({ faults: [{ method: 'PUT', path: '/r2/upload/*', hang: true }] })
  const home = await homeWithLandingRoot(fake.root)
  const app = await launchApp({ home })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const page = main.locator('section.page-convert')
    const convert = page.getByRole('button', { name: 'Convert', exact: true })

    const book = join(app.home, 'BOOK.PDF')
    await copyFile(kManual, book)
    await dropOnMain(app, book)
    await page.getByText('36 pages', { exact: true }).waitFor()
    assert.equal(await page.locator('.convert-file-name').textContent(), 'BOOK.PDF')
    // The chosen file's line is one of the shell's copy regions.
    assert.equal(await copyThroughMenu(main, page.locator('.convert-file-name')), 'BOOK.PDF')

    const progress = await recordProgress(main)
    await convert.click()
    await page.getByText('Uploading PDF...', { exact: true }).waitFor()
    await eventually(async () => (await fake.journal()).some((e) => e.method === 'PUT'), true, 10_000)

    // A file dropped while converting changes nothing.
    const other = join(app.home, 'other.pdf')
    await copyFile(kManual, other)
    await dropOnMain(app, other)
    await new Promise((r) => setTimeout(r, 500))
    assert.equal(await page.locator('.convert-file-name').textContent(), 'BOOK.PDF')

    // Closing now asks first; No keeps the window and the conversion.
    await requestClose(main)
    let windows = await waitForWindows(app.display, (w) => named('Conversion in Progress')(w).length === 1)
    await typeKeys(app.display, named('Conversion in Progress')(windows)[0].id, 'Escape')
    await waitForWindows(app.display, (w) => named('Conversion in Progress')(w).length === 0)
    await new Promise((r) => setTimeout(r, 500))
    assert.equal(app.process.exitCode, null)
    await page.getByText('Uploading PDF...', { exact: true }).waitFor()

    await page.getByRole('button', { name: 'Cancel conversion' }).click()
    const failure = page.locator('.convert-result-error')
    await failure.waitFor()
    const cancelStates = (await progress.entries()).map((e) => e.cancel).filter((c, i, all) => c !== all[i - 1])
    // The failure may end the conversion before the cancel request answers.
    assert.deepEqual(cancelStates.slice(0, 2), ['Cancel conversion', 'Canceling… (disabled)'], cancelStates.join())
    assert.ok(cancelStates.slice(2).every((c) => c === null), cancelStates.join())
    assert.equal(await failure.locator('.convert-result-heading').textContent(), 'Conversion failed')
    assert.equal(await failure.locator('.conversion-error-detail').count(), 0)
    await failure.getByRole('button', { name: 'Show error details' }).click()
    assert.equal(await failure.locator('.conversion-error-detail').textContent(), 'Processing error: Conversion canceled')
    // So are the error's details; the failure's heading is not.
    assert.equal(
      await copyThroughMenu(main, failure.locator('.conversion-error-detail')),
      'Processing error: Conversion canceled',
    )
    assert.equal(await copyThroughMenu(main, failure.locator('.convert-result-heading')), null)
    await failure.getByRole('button', { name: 'Hide details' }).click()
    assert.equal(await failure.locator('.conversion-error-detail').count(), 0)
    assert.equal(await convert.isEnabled(), true)
    // The vendor's job is cancelled too, not left open.
    await eventually(
      async () => (await fake.journal()).filter((e) => /^\/api\/jobs\/[^/]+\/cancel$/.test(e.path)).length,
      1,
    )
    // The title sent was the dropped file's name without its ending.
    assert.deepEqual(await sqlite(home, 'SELECT title, status FROM conversion_history;'), 'BOOK|failed\n')

    // The conversion is over: the window closes without a question.
    await requestClose(main)
    assert.equal(await app.exitCode(), 0)
  } finally {
    await app.close()
    await fake.stop()
  }
})

test('own key: its texts, no size limit, and the service being down shown under the details', async () => {
  const fake = await startFakeServices({ faults: [{ method: 'POST', path: '/v1/ocr', status: 503, body: 'down' }] })
  const home = await makeHome()
  const saved = await nimbrelCmd(home, 'save_mistral_api_key', { apiKey: 'test-own-key-0123456789' })
  assert.equal(saved.code, 0, saved.stderr)
  const app = await launchApp({ home, env: { NIMBREL_MISTRAL_API_ROOT: fake.root } })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const page = main.locator('section.page-convert')
    for (const text of [
      'Using your Mistral API key',
      'PDF size is subject to Mistral limits',
      'Your PDF is sent directly to Mistral using your API key.',
    ]) {
      await page.getByText(text, { exact: true }).waitFor()
    }

    // 300 MB is taken; the page count then fails, as for any file that is no PDF.
    const big = join(app.home, 'big.pdf')
    await sparseFile(big, 300 * 1024 * 1024)
    await chooseThroughDialog(app, page.getByRole('button', { name: 'choose a file' }), big)
    await main.locator('.toast', { hasText: 'Failed to count PDF pages' }).waitFor()
    assert.equal(await page.locator('.convert-file-name').textContent(), 'big.pdf')
    assert.equal(await page.locator('.convert-file-size').textContent(), '300 MB')
    assert.equal(await main.locator('.toast', { hasText: 'File is too large' }).count(), 0)

    await chooseThroughDialog(app, page.getByRole('button', { name: 'Change file' }), kManual)
    await page.getByText('36 pages', { exact: true }).waitFor()
    await page.getByRole('button', { name: 'Convert', exact: true }).click()
    const failure = page.locator('.convert-result-error')
    await failure.waitFor({ timeout: 60_000 })
    await failure.getByRole('button', { name: 'Show error details' }).click()
    assert.match(
      await failure.locator('.conversion-error-detail').textContent(),
      /API Error: Mistral is temporarily unavailable\. Try again later\./,
    )
    const lines = (await fake.journal()).map((e) => `${e.method} ${e.path}`)
    assert.ok(lines.includes('POST /v1/ocr'), lines.join('\n'))
    assert.ok(!lines.some((l) => l.startsWith('POST /api/jobs')), lines.join('\n'))
  } finally {
    await app.close()
    await fake.stop()
  }
})

// A preparation of the whole manual through nimbrel-cmd, killed as soon as
// its OCR checkpoint is on disk, as a crash or power cut would: its session
// id.
async function interruptedPreparation(home) {
  const request = { pdf_path: kManual, ebook_title: 'Interrupted', start_page: 1, end_page: 36, render_formulas: true }
  const child = spawn(process.env.NIMBREL_CMD, ['prepare_pdf_preview', JSON.stringify({ request })], {
    cwd: home,
    env: { ...process.env, ...homeEnv(home) },
    stdio: 'ignore',
  })
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)))
  const sessions = join(dataDirOf(home), 'preview_sessions')
  const deadline = Date.now() + 60_000
  try {
    while (Date.now() < deadline && child.exitCode === null) {
      for (const id of await readdir(sessions).catch(() => [])) {
        if (await stat(join(sessions, id, 'pending_conversion.json')).catch(() => null)) return id
      }
      await new Promise((r) => setTimeout(r, 2))
    }
    throw new Error('no checkpoint appeared')
  } finally {
    child.kill('SIGKILL')
    assert.equal(await exited, 'SIGKILL', 'the preparation ended before it was killed')
  }
}

// nimbrel-cmd running `command` on the manual's first pages in the
// background, its output thrown away; `exited` settles with its signal or code.
function backgroundConversion(home, command, title) {
  const request = { pdf_path: kManual, ebook_title: title, start_page: 1, end_page: 3, render_formulas: false }
  const child = spawn(process.env.NIMBREL_CMD, [command, JSON.stringify({ request })], {
    cwd: home,
    env: { ...process.env, ...homeEnv(home) },
    stdio: 'ignore',
  })
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)))
  return { child, exited }
}

test('conversions killed while their OCR answer hangs end failed at the next start; one still running keeps its row', async () => {
  const fake = await startFakeServices({ faults: [{ method: 'POST', path: '/api/jobs/*/ocr', hang: true }] })
  const home = await homeWithLandingRoot(fake.root)
  const killed = [
    backgroundConversion(home, 'convert_pdf_to_epub', 'Direct'),
    backgroundConversion(home, 'prepare_pdf_preview', 'Preview'),
  ]
  const running = backgroundConversion(home, 'prepare_pdf_preview', 'Running')
  let app = null
  try {
    const ocrRequests = async () => (await fake.journal()).filter((e) => /\/api\/jobs\/[^/]+\/ocr$/.test(e.path)).length
    await eventually(ocrRequests, 3, 60_000)
    for (const { child, exited } of killed) {
      child.kill('SIGKILL')
      assert.equal(await exited, 'SIGKILL', 'the conversion ended before it was killed')
    }
    const rows = 'SELECT title, status, ifnull(error_message, \'-\') FROM conversion_history ORDER BY title;'
    assert.equal(await sqlite(home, rows), 'Direct|processing|-\nPreview|processing|-\nRunning|processing|-\n')
    app = await launchApp({ home })
    await pageReady(await app.page('main'))
    assert.equal(
      await sqlite(home, rows),
      'Direct|failed|Conversion was interrupted\nPreview|failed|Conversion was interrupted\nRunning|processing|-\n',
    )
  } finally {
    running.child.kill('SIGKILL')
    await running.exited
    await app?.close()
    await fake.stop()
  }
})

test('an interrupted preparation is finished at start out of sight; a conversion started meanwhile is refused', async () => {
  // Pictures on every page and a page of formulas keep the recovery busy
  // with page renders and formula pictures for some seconds.
  const formulas = Array.from({ length: 20 }, (_, i) => `$x_{${i}}^{2} + ${i}$`).join(' ')
  const fake = await startFakeServices({ ocr: { images_per_page: 3, append_markdown: `\n\n${formulas}\n` } })
  const home = await homeWithLandingRoot(fake.root)
  const id = await interruptedPreparation(home)
  assert.equal(await sqlite(home, 'SELECT id, status FROM conversion_history;'), `${id}|processing\n`)
  const app = await launchApp({ home })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const page = main.locator('section.page-convert')
    await chooseThroughDialog(app, page.getByRole('button', { name: 'choose a file' }), kManual)
    await page.getByText('36 pages', { exact: true }).waitFor()
    await page.getByRole('button', { name: 'Convert', exact: true }).click()
    const failure = page.locator('.convert-result-error')
    await failure.waitFor()
    await failure.getByRole('button', { name: 'Show error details' }).click()
    assert.match(await failure.locator('.conversion-error-detail').textContent(), /A PDF conversion is already running/)
    assert.equal(await page.getByRole('button', { name: 'Convert', exact: true }).isEnabled(), true)
    // Still the recovery's row alone: the refused start wrote none.
    assert.equal(await sqlite(home, 'SELECT id FROM conversion_history;'), `${id}\n`)

    await eventually(() => sqlite(home, 'SELECT status FROM conversion_history;'), 'preview\n', 120_000)
    // The book was read once: the recovery used the stored OCR answer.
    const ocr = (await fake.journal()).filter((e) => /\/(ocr|fallback)$/.test(e.path))
    assert.equal(ocr.length, 1)
    // Nothing was shown for the recovery, and nothing holds the window open.
    // The renderer window still lingers after its batch: the process ends
    // with it.
    assert.equal(await main.locator('.toast').count(), 0)
    assert.equal(named('Formula Renderer')(await viewableWindows(app.display)).length, 1)
    await requestClose(main)
    assert.equal(await app.exitCode(), 0)
  } finally {
    await app.close()
    await fake.stop()
  }
})
