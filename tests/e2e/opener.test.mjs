// Links and files leave the application through the desktop's opener. The
// test puts a recording xdg-open first on the PATH, so what the application
// asks the desktop to open is written to a file instead.
import assert from 'node:assert/strict'
import { writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import { eventually, launchApp, pageReady, recordingOpener } from './harness.mjs'

test('new-window and modified clicks on web, mail and phone links open in the default application', async () => {
  const opener = await recordingOpener()
  const app = await launchApp({ env: opener.env })
  try {
    const main = await app.page('main')
    await pageReady(main)
    await main.evaluate(() => {
      document.querySelector('.work-area').insertAdjacentHTML(
        'afterbegin',
        [
          '<a id="blank" href="http://127.0.0.1:9/blank" target="_blank">a</a>',
          '<a id="ctrl" href="https://127.0.0.1:9/ctrl">b</a>',
          '<a id="shift" href="http://127.0.0.1:9/shift">c</a>',
          '<a id="mail" href="mailto:support@example.org" target="_blank">d</a>',
          '<a id="file" href="file:///etc/hosts" target="_blank">e</a>',
          '<a id="plain" href="http://127.0.0.1:9/plain">f</a>',
        ].join(' '),
      )
    })
    const click = (id, modifiers = []) => main.click(`#${id}`, { modifiers, noWaitAfter: true })
    await click('blank')
    await click('ctrl', ['Control'])
    await click('shift', ['Shift'])
    await click('mail')
    await click('file')
    await click('plain')
    await eventually(opener.opened, [
      'http://127.0.0.1:9/blank',
      'https://127.0.0.1:9/ctrl',
      'http://127.0.0.1:9/shift',
      'mailto:support@example.org',
    ])
    // The plain click does not take the page away from the application.
    await new Promise((r) => setTimeout(r, 500))
    assert.equal(main.url(), 'nimbrel://localhost/index.html')
    assert.equal(app.pages().length, 1)

    // Opening a URL from the page goes through the same opener; other schemes are refused.
    const refused = await main.evaluate(() =>
      window.__NIMBREL__.opener.openUrl('file:///etc/hosts').then(
        () => 'opened',
        (error) => String(error),
      ),
    )
    assert.equal(refused, 'only http, https, mailto and tel links can be opened: file:///etc/hosts')
  } finally {
    await app.close()
    await opener.remove()
  }
})

test('revealing a file without a file-manager service opens its folder', async () => {
  const opener = await recordingOpener()
  const app = await launchApp({ env: opener.env })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const book = join(app.home, 'Book.epub')
    await writeFile(book, 'epub')
    const result = await main.evaluate(
      (filePath) => window.__NIMBREL__.core.invoke('reveal_file_in_folder', { filePath }),
      book,
    )
    assert.equal(result, null)
    await eventually(opener.opened, [`file://${app.home}`])
  } finally {
    await app.close()
    await opener.remove()
  }
})
