// The main window's shell as a user meets it: the Settings window, the close
// guard, the blocked keys, the context menus and the toasts.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import {
  dropFiles,
  launchApp,
  pageReady,
  selectAndRightClick,
  typeKeys,
  viewableWindows,
  waitForWindows,
} from './harness.mjs'

const kManual = '/usr/share/doc/libtasn1-doc/libtasn1.pdf'

async function withMain(body) {
  const app = await launchApp()
  try {
    const main = await app.page('main')
    await pageReady(main)
    await body(app, main)
  } finally {
    await app.close()
  }
}

// The root component's services, as the pages inside it receive them.
// Returns the page's clock at the call.
async function callShellService(page, name, ...args) {
  return page.evaluate(
    ([service, values]) => {
      const root = document.getElementById('app')._vnode.component
      const key = Object.getOwnPropertySymbols(root.provides).find((s) => s.description === service)
      const now = performance.now()
      root.provides[key](...values)
      return now
    },
    [name, args],
  )
}

const named = (title) => (windows) => windows.filter((w) => w.name === title)

test('"Settings" opens one "Nimbrel Settings" window, and again only brings it back', async () => {
  await withMain(async (app, main) => {
    const settings = main.getByRole('button', { name: 'Settings' })
    await settings.click()
    const prefs = await app.page('preferences')
    await pageReady(prefs)
    assert.match(prefs.url(), /\/\?window=preferences&page=settings$/)
    await prefs.getByRole('heading', { name: 'Settings' }).waitFor()
    const windows = await waitForWindows(app.display, (w) => named('Nimbrel Settings')(w).length === 1)
    const [native] = named('Nimbrel Settings')(windows)
    assert.deepEqual([native.width, native.height], [900, 680])

    await settings.click()
    await new Promise((r) => setTimeout(r, 1000))
    const prefPages = app.pages().filter((p) => p.url().includes('window=preferences'))
    assert.equal(prefPages.length, 1)
    assert.equal(named('Nimbrel Settings')(await viewableWindows(app.display)).length, 1)
  })
})

test('a double click on "Settings" opens one window and no error', async () => {
  await withMain(async (app, main) => {
    await main.getByRole('button', { name: 'Settings' }).dblclick()
    const prefs = await app.page('preferences')
    await pageReady(prefs)
    await new Promise((r) => setTimeout(r, 1000))
    assert.equal(app.pages().filter((p) => p.url().includes('window=preferences')).length, 1)
    assert.equal(await main.locator('.toast').count(), 0)
  })
})

test('with a conversion in progress, answering No keeps the main window open; Yes closes it', async () => {
  const app = await launchApp()
  try {
    const main = await app.page('main')
    await pageReady(main)
    await callShellService(main, 'setConversionInProgress', true)
    const requestClose = () =>
      main.evaluate(() => {
        setTimeout(() => window.__NIMBREL__.window.getCurrentWindow().then((w) => w.close()), 50)
      })

    await requestClose()
    let windows = await waitForWindows(app.display, (w) => named('Conversion in Progress')(w).length === 1)
    await typeKeys(app.display, named('Conversion in Progress')(windows)[0].id, 'Escape')
    await waitForWindows(app.display, (w) => named('Conversion in Progress')(w).length === 0)
    await new Promise((r) => setTimeout(r, 500))
    assert.equal(app.process.exitCode, null)
    assert.equal(named('Nimbrel')(await viewableWindows(app.display)).length, 1)
    assert.equal(await main.evaluate(() => document.title), 'Nimbrel')

    await requestClose()
    windows = await waitForWindows(app.display, (w) => named('Conversion in Progress')(w).length === 1)
    await typeKeys(app.display, named('Conversion in Progress')(windows)[0].id, 'Return')
    assert.equal(await app.exitCode(), 0)
  } finally {
    await app.close()
  }
})

test('without a conversion the main window closes at once, also after its page was replaced by one that does not guard it', async () => {
  const app = await launchApp()
  try {
    const main = await app.page('main')
    await pageReady(main)
    // The shell's page guards the close request; the editor's page does not.
    await main.evaluate(() => (window.location.href = '/?window=preview&session=s1'))
    await main.waitForURL(/window=preview/)
    await pageReady(main)
    await main.waitForFunction(() => document.querySelector('.preview-window-shell'))
    await main.evaluate(() => {
      setTimeout(() => window.__NIMBREL__.window.getCurrentWindow().then((w) => w.close()), 50)
    })
    assert.equal(await app.exitCode(), 0)
  } finally {
    await app.close()
  }
})

test('F5, Ctrl+r and Ctrl+u are swallowed, Ctrl+Shift+R passes, dragging is cancelled', async () => {
  await withMain(async (_app, main) => {
    await main.evaluate(() => {
      window.__marker = 'not reloaded'
      window.__keys = []
      window.addEventListener('keydown', (e) => window.__keys.push(e), true)
    })
    for (const key of ['F5', 'Control+r', 'Control+u', 'Control+Shift+R']) await main.keyboard.press(key)
    await new Promise((r) => setTimeout(r, 500))
    const seen = await main.evaluate(() =>
      window.__keys
        .filter((e) => !['Control', 'Shift'].includes(e.key))
        .map((e) => [e.key, e.defaultPrevented]),
    )
    assert.deepEqual(seen, [
      ['F5', true],
      ['r', true],
      ['u', true],
      ['R', false],
    ])
    assert.equal(await main.evaluate(() => window.__marker), 'not reloaded')

    // A drag that starts inside the page is cancelled.
    const dragCancelled = await main.evaluate(() => {
      const event = new DragEvent('dragstart', { bubbles: true, cancelable: true })
      document.querySelector('.top-bar-logo').dispatchEvent(event)
      return event.defaultPrevented
    })
    assert.equal(dragCancelled, true)
  })
})

test('context menus: none on buttons, the native edit menu in text fields, the copy menu for selected text', async () => {
  await withMain(async (app, main) => {
    // Text fields of their own: the Convert page has none before a file is chosen.
    await main.evaluate(() => {
      const host = document.createElement('div')
      host.innerHTML =
        '<input id="field" type="text" value="editable">' +
        '<input id="disabled" type="text" value="off" disabled>'
      document.querySelector('.work-area').prepend(host)
    })
    // A real copy region: the Convert page's line of the chosen file.
    const page = main.locator('section.page-convert')
    assert.deepEqual(await dropFiles(app, 'Nimbrel', kManual), { code: 0, stderr: '' })
    await page.getByText('36 pages', { exact: true }).waitFor()
    const before = (await viewableWindows(app.display)).map((w) => w.id)
    const newWindows = async () =>
      (await viewableWindows(app.display)).filter((w) => !before.includes(w.id))
    const menu = main.getByRole('menu', { name: 'Selected text' })

    // No menu at all: a button, plain text, a disabled field, and selected
    // text outside every copy region.
    await main.getByRole('button', { name: 'Library' }).click({ button: 'right' })
    await page.getByText('Extract math formulas').click({ button: 'right' })
    await main.locator('#disabled').click({ button: 'right', force: true })
    assert.equal(await (await selectAndRightClick(main, page.locator('.convert-help'))).count(), 0)
    await new Promise((r) => setTimeout(r, 800))
    assert.deepEqual(await newWindows(), [])
    assert.equal(await menu.count(), 0)

    // A selection that starts inside the region and leaves it gets no menu either.
    const name = page.locator('.convert-file-name')
    const nameBox = await name.boundingBox()
    const legend = await page.getByText('Pages', { exact: true }).boundingBox()
    await main.mouse.move(nameBox.x + 1, nameBox.y + nameBox.height / 2)
    await main.mouse.down()
    await main.mouse.move(legend.x + legend.width, legend.y + legend.height / 2, { steps: 8 })
    await main.mouse.up()
    assert.match(await main.evaluate(() => document.getSelection().toString()), /libtasn1\.pdf[^]*Pages/)
    await main.mouse.click(nameBox.x + 4, nameBox.y + nameBox.height / 2, { button: 'right' })
    await new Promise((r) => setTimeout(r, 300))
    assert.equal(await menu.count(), 0)

    // Inside the region: the in-page menu copies the selection.
    await selectAndRightClick(main, name)
    await menu.waitFor()
    assert.equal(await menu.getByRole('menuitem').innerText(), 'Copy\nCtrl+C')
    await menu.getByRole('menuitem').click()
    assert.equal(await menu.count(), 0)
    assert.equal(await main.evaluate(() => window.__NIMBREL__.clipboard.readText()), 'libtasn1.pdf')

    // A text field: the native edit menu pops up.
    await main.locator('#field').click({ button: 'right' })
    const deadline = Date.now() + 5000
    let shown = await newWindows()
    while (shown.length === 0 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 200))
      shown = await newWindows()
    }
    assert.equal(shown.length, 1, JSON.stringify(shown))
    assert.equal(await main.evaluate(() => document.activeElement?.id), 'field')
  })
})

test("toasts: a second toast disappears when the first one's timer fires", async () => {
  await withMain(async (_app, main) => {
    // Times are taken inside the page, so a slow test driver cannot skew them.
    await main.evaluate(() => {
      window.__toastGone = undefined
      window.__firstShown = undefined
      new MutationObserver(() => {
        if (!document.querySelector('.toast') && window.__firstShown !== undefined) {
          window.__toastGone ??= performance.now()
        }
      }).observe(document.body, { childList: true, subtree: true })
    })
    const firstShown = await callShellService(main, 'showStatus', 'Saved', 'success')
    await main.evaluate((t) => (window.__firstShown = t), firstShown)
    const toast = main.locator('.toast')
    assert.equal((await toast.innerText()).trim(), 'Saved')
    await main.waitForFunction(() => performance.now() - window.__firstShown >= 2000)
    const secondShown = await callShellService(main, 'showStatus', 'Second')
    assert.equal(await main.getByRole('status').innerText(), 'Second')
    await main.waitForFunction(() => window.__toastGone !== undefined, null, { timeout: 10_000 })
    const gone = await main.evaluate(() => window.__toastGone)
    // Gone with the first timer (5 s after the first toast), not 5 s after the second.
    assert.ok(gone - firstShown >= 4900 && gone - firstShown < 5600, `${gone - firstShown} ms`)
    assert.ok(gone - secondShown < 4900, `${gone - secondShown} ms after the second`)

    await callShellService(main, 'showStatus', 'Broken', 'error')
    await main.getByRole('button', { name: 'Close' }).click()
    assert.equal(await toast.count(), 0)
  })
})

test('native dialogs answer the page: a chosen file, a cancelled choice, a message', async () => {
  await withMain(async (app, main) => {
    const { writeFile } = await import('node:fs/promises')
    const pdf = `${app.home}/Book.pdf`
    await writeFile(pdf, '%PDF-1.4\n')
    const ask = (options) =>
      main.evaluate((o) => {
        window.__answer = undefined
        window.__NIMBREL__.dialog.open(o).then(
          (value) => (window.__answer = { value }),
          (error) => (window.__answer = { error: String(error) }),
        )
      }, options)
    const answer = async () => {
      await main.waitForFunction(() => window.__answer !== undefined)
      return main.evaluate(() => window.__answer)
    }
    const dialogNamed = async (title) =>
      named(title)(await waitForWindows(app.display, (w) => named(title)(w).length === 1))[0]

    await ask({ title: 'Choose a PDF', filters: [{ name: 'PDF', extensions: ['pdf'] }], defaultPath: app.home })
    let dialog = await dialogNamed('Choose a PDF')
    await typeKeys(app.display, dialog.id, 'ctrl+a')
    await typeKeys(app.display, dialog.id, ...[...'Book.pdf'].map((c) => (c === '.' ? 'period' : c)), 'Return')
    assert.deepEqual(await answer(), { value: pdf })

    await ask({ title: 'Choose a PDF' })
    dialog = await dialogNamed('Choose a PDF')
    await typeKeys(app.display, dialog.id, 'Escape')
    assert.deepEqual(await answer(), { value: null })

    await main.evaluate(() => {
      window.__answer = undefined
      window.__NIMBREL__.dialog
        .message('Saved.', { title: 'Nimbrel notice', kind: 'info' })
        .then((value) => (window.__answer = { value: value ?? null }))
    })
    dialog = await dialogNamed('Nimbrel notice')
    await typeKeys(app.display, dialog.id, 'Return')
    assert.deepEqual(await answer(), { value: null })
  })
})
