// A picture of the main window as it opens, kept with the build's test output.
import assert from 'node:assert/strict'
import { mkdir, readFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import { launchApp, pageReady } from './harness.mjs'

const kArtifacts = process.env.NIMBREL_E2E_ARTIFACTS ?? join(process.cwd(), 'artifacts')

function pngSize(bytes) {
  assert.equal(bytes.subarray(1, 4).toString('latin1'), 'PNG')
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)]
}

test('the main window shows the top bar with Convert, Library and Settings', async () => {
  const app = await launchApp()
  try {
    const main = await app.page('main')
    await pageReady(main)
    const nav = main.getByRole('navigation', { name: 'Main navigation' })
    const bar = await main.locator('.top-bar').boundingBox()
    assert.deepEqual([bar.x, bar.y, bar.width, Math.round(bar.height)], [0, 0, 1040, 72])
    for (const button of [
      nav.getByRole('button', { name: 'Convert' }),
      nav.getByRole('button', { name: 'Library' }),
      main.getByRole('button', { name: 'Settings' }),
    ]) {
      const box = await button.boundingBox()
      assert.ok(box && box.y >= 0 && box.y + box.height <= 72, 'inside the top bar')
    }
    assert.equal(await nav.getByRole('button', { name: 'Convert' }).getAttribute('aria-current'), 'page')
    assert.equal(await main.getByAltText('Nimbrel').evaluate((img) => img.complete && img.naturalWidth > 0), true)

    await mkdir(kArtifacts, { recursive: true })
    const file = join(kArtifacts, 'main-window.png')
    await main.screenshot({ path: file })
    assert.deepEqual(pngSize(await readFile(file)), [1040, 760])

    // Library shows its page and marks its button as the current one.
    await nav.getByRole('button', { name: 'Library' }).click()
    assert.equal(await nav.getByRole('button', { name: 'Library' }).getAttribute('aria-current'), 'page')
    assert.equal(await main.locator('.page-library').count(), 1)
    await main.screenshot({ path: join(kArtifacts, 'main-window-library.png') })
  } finally {
    await app.close()
  }
})
