// The Convert page in the real main window: files are chosen through the
// real file dialog (the path typed with xdotool), counted by the back end.
import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import { launchApp, pageReady, typeKeys, viewableWindows, waitForWindows } from './harness.mjs'

const kManual = '/usr/share/doc/libtasn1-doc/libtasn1.pdf'

const xdoKeys = (text) =>
  [...text].map((c) => ({ '/': 'slash', '.': 'period', '-': 'minus', _: 'underscore', ' ': 'space' })[c] ?? c)

test('a PDF chosen through the dialog is counted; ranges outside it keep Convert disabled', async () => {
  const app = await launchApp()
  try {
    const main = await app.page('main')
    await pageReady(main)
    const page = main.locator('section.page-convert')
    await page.getByText('Drop your PDF here').waitFor()
    for (const text of ['PDF files up to 250MB', 'Uploaded files are automatically deleted after 7 days.']) {
      await page.getByText(text, { exact: true }).waitFor()
    }

    const choose = async (clickTarget, path) => {
      const before = (await viewableWindows(app.display)).map((w) => w.id)
      await clickTarget.click()
      const windows = await waitForWindows(app.display, (w) => w.some((x) => !before.includes(x.id)))
      const dialog = windows.find((x) => !before.includes(x.id))
      await typeKeys(app.display, dialog.id, 'ctrl+a')
      await typeKeys(app.display, dialog.id, ...xdoKeys(path), 'Return')
      await waitForWindows(app.display, (w) => !w.some((x) => x.id === dialog.id))
    }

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
  } finally {
    await app.close()
  }
})
