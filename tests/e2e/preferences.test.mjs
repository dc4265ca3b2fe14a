// The preferences window over the real back end: the General page's export
// folder and switch against settings.json, the About page's links, the
// contact box and the key status read at every focus gain.
import assert from 'node:assert/strict'
import { mkdir, readFile, rename, rm, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import {
  buildVersion,
  dataDirOf,
  eventually,
  launchApp,
  makeHome,
  nimbrelCmd,
  pageReady,
  recordBridgeCalls,
  recordingOpener,
  typeKeys,
  viewableWindows,
  waitForWindows,
  xdoKeys,
} from './harness.mjs'

async function callShellService(page, name, ...args) {
  await page.evaluate(
    ([service, values]) => {
      const root = document.getElementById('app')._vnode.component
      const key = Object.getOwnPropertySymbols(root.provides).find((s) => s.description === service)
      root.provides[key](...values)
    },
    [name, args],
  )
}

test('General, About and "Contact me" in one preferences window', async () => {
  const home = await makeHome()
  assert.equal((await nimbrelCmd(home, 'health_check')).code, 0)
  const settingsFile = join(dataDirOf(home), 'settings.json')
  const stored = JSON.parse(await readFile(settingsFile, 'utf8'))
  Object.assign(stored, { kindle_email: 'k@example.org', auto_send_to_kindle: true, default_author: 'Ada' })
  await writeFile(settingsFile, `${JSON.stringify(stored, null, 2)}\n`)
  const readSettings = async () => JSON.parse(await readFile(settingsFile, 'utf8'))

  const opener = await recordingOpener()
  const app = await launchApp({ home, env: opener.env })
  try {
    const main = await app.page('main')
    await pageReady(main)
    await main.getByRole('button', { name: 'Settings' }).click()
    const prefs = await app.page('preferences')
    await pageReady(prefs)
    await prefs.getByRole('heading', { name: 'General' }).waitFor()

    // No folder stored: the Documents folder joined with Nimbrel shows, and the first save stores it.
    const folderField = prefs.getByRole('textbox', { name: 'Export folder' })
    const documents = join(home, 'Documents', 'Nimbrel')
    await eventually(() => folderField.inputValue(), documents)
    assert.equal(await prefs.locator('input:not([type="checkbox"])').count(), 1, 'no key field')
    const toggle = prefs.getByRole('switch', { name: 'Open the folder after exporting an EPUB' })
    await prefs.getByText('After export', { exact: true }).click()
    await eventually(async () => (await readSettings()).open_folder_after_conversion, false)
    const saved = await readSettings()
    assert.deepEqual(
      [saved.output_directory, saved.kindle_email, saved.sender_email, saved.auto_send_to_kindle, saved.default_author],
      [documents, null, null, false, 'Ada'],
    )
    assert.equal(await toggle.isChecked(), false)
    await prefs.getByRole('group', { name: 'After export' }).press('Space')
    await eventually(async () => (await readSettings()).open_folder_after_conversion, true)
    assert.equal(await toggle.isChecked(), true)

    const chosen = join(home, 'Exports')
    const unsaved = join(home, 'Unsaved')
    await mkdir(chosen)
    await mkdir(unsaved)
    const chooseFolder = async (...keys) => {
      const before = (await viewableWindows(app.display)).map((w) => w.id)
      await prefs.getByRole('button', { name: 'Choose folder…' }).click()
      const windows = await waitForWindows(app.display, (w) => w.some((x) => !before.includes(x.id)))
      const dialog = windows.find((x) => !before.includes(x.id))
      for (const group of keys) await typeKeys(app.display, dialog.id, ...group)
      await waitForWindows(app.display, (w) => !w.some((x) => x.id === dialog.id))
    }

    // The back end cannot write: the switch springs back with the error; a
    // chosen folder stays shown although it was not stored.
    await rename(settingsFile, `${settingsFile}.away`)
    await mkdir(settingsFile)
    await toggle.click()
    await prefs.locator('.toast', { hasText: 'Failed to save settings' }).waitFor()
    assert.equal(await toggle.isChecked(), true)
    await chooseFolder(['ctrl+a'], [...xdoKeys(unsaved), 'Return'])
    await prefs.locator('.toast', { hasText: 'Failed to select directory' }).waitFor()
    assert.equal(await folderField.inputValue(), unsaved)
    await rm(settingsFile, { recursive: true })
    await rename(`${settingsFile}.away`, settingsFile)
    assert.equal((await readSettings()).output_directory, documents)

    // "Choose folder…": a typed folder is stored; Escape changes nothing.
    await chooseFolder(['ctrl+a'], [...xdoKeys(chosen), 'Return'])
    await eventually(async () => (await readSettings()).output_directory, chosen)
    assert.equal(await folderField.inputValue(), chosen)
    await chooseFolder(['Escape'])
    await new Promise((r) => setTimeout(r, 500))
    assert.equal((await readSettings()).output_directory, chosen)
    assert.equal(await folderField.inputValue(), chosen)

    // The key status is read again at every focus gain of the window, one call each.
    assert.equal((await nimbrelCmd(home, 'save_mistral_api_key', { apiKey: 'sk-test-1234' })).code, 0)
    const calls = await recordBridgeCalls(prefs)
    const focus = (page, label) =>
      page.evaluate((l) => new window.__NIMBREL__.window.AppWindow(l).setFocus(), label)
    for (let round = 1; round <= 2; round++) {
      await focus(prefs, 'main')
      await new Promise((r) => setTimeout(r, 300))
      await focus(main, 'preferences')
      await eventually(async () => (await calls.count('get_mistral_key_status')) >= round, true)
      await new Promise((r) => setTimeout(r, 500))
      assert.equal(await calls.count('get_mistral_key_status'), round)
    }

    // The main window moves an open General page to About, without a second window.
    await main.evaluate(() => window.__NIMBREL__.core.invoke('bring_window_to_front_and_navigate', { page: 'about' }))
    await prefs.getByText(`Version ${buildVersion()}`).waitFor()
    assert.equal(app.pages().filter((p) => p.url().includes('window=preferences')).length, 1)
    await main.evaluate(() => window.__NIMBREL__.event.emit('preferences_set_page', 'bogus'))
    await new Promise((r) => setTimeout(r, 300))
    assert.equal(await prefs.getByRole('heading', { name: 'About' }).count(), 1)

    const site = 'https://nimbrel.example'
    for (const name of ['Privacy Policy', 'Terms of Service', 'Report an Issue...']) {
      await prefs.getByRole('button', { name }).click()
    }
    await eventually(opener.opened, [
      `${site}/privacy`,
      `${site}/terms`,
      'mailto:support@nimbrel.example?subject=Nimbrel%20Issue',
    ])

    // "Contact me": the address copied, "Copied!" for two seconds.
    await prefs.getByRole('button', { name: 'Help & feedback' }).click()
    const dialog = prefs.getByRole('dialog', { name: 'Contact me' })
    await dialog.getByRole('button', { name: 'Copy Email' }).click()
    const copiedAt = Date.now()
    await dialog.getByRole('button', { name: 'Copied!' }).waitFor()
    assert.equal(await prefs.evaluate(() => window.__NIMBREL__.clipboard.readText()), 'support@nimbrel.example')
    await dialog.getByRole('button', { name: 'Copy Email' }).waitFor({ timeout: 4000 })
    const shown = Date.now() - copiedAt
    assert.ok(shown >= 1800 && shown < 3500, `${shown} ms`)
    await dialog.getByRole('button', { name: 'Close' }).click()
    assert.equal(await dialog.count(), 0)

    // A settings load that fails leaves General's controls off, so no save
    // can write the defaults over the stored settings.
    const before = await readFile(settingsFile, 'utf8')
    await prefs.evaluate(() => {
      const transport = window.qt.webChannelTransport
      const send = transport.send.bind(transport)
      transport.send = (data) => send(data.replace('"get_user_settings"', '"get_user_settings_gone"'))
    })
    await prefs.getByRole('navigation', { name: 'Preferences' }).getByRole('button', { name: 'General' }).click()
    await prefs.locator('.toast', { hasText: 'Failed to load settings, using defaults' }).waitFor()
    assert.equal(await folderField.inputValue(), '')
    assert.equal(await toggle.isDisabled(), true)
    assert.equal(await prefs.getByRole('button', { name: 'Choose folder…' }).isDisabled(), true)
    await prefs.getByText('After export', { exact: true }).click()
    await new Promise((r) => setTimeout(r, 500))
    assert.equal(await readFile(settingsFile, 'utf8'), before)

    // A new window opened on "about" shows the About page first.
    await prefs.evaluate(() => {
      setTimeout(() => window.__NIMBREL__.window.getCurrentWindow().then((w) => w.destroy()), 50)
    })
    await eventually(() => app.pages().filter((p) => p.url().includes('window=preferences')).length, 0)
    await callShellService(main, 'switchToTab', 'about')
    const about = await app.page('preferences')
    assert.match(about.url(), /page=about$/)
    await about.getByText(`Version ${buildVersion()}`).waitFor()
  } finally {
    await app.close()
    await opener.remove()
  }
})
