// The update dialog against a loopback fake feed, with packages signed by the
// real minisign tool. The test build of the application runs from a copied
// folder, so an installation replaces that copy and restarts a stand-in
// that records its start.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { copyFile, mkdir, mkdtemp, readFile, readdir, rm, writeFile, chmod } from 'node:fs/promises'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { after, before, test } from 'node:test'
import { buildVersion, launchApp, pageReady, typeKeys, waitForWindows } from './harness.mjs'

const run = promisify(execFile)
const kTestBuild = process.env.NIMBREL_TESTBUILD
const kFeedPath = '/release/nimbrel/latest.json'
// The installed version is the build's; the feed offers the next one.
const kInstalled = buildVersion()
const kNext = kInstalled.replace(/\d+$/, (patch) => String(Number(patch) + 1))

let scratch
let feed
const served = { manifest: null, package: null, requests: 0, down: false }

async function makeKey(name) {
  const stem = join(scratch, name)
  await run('minisign', ['-G', '-W', '-f', '-s', `${stem}.key`, '-p', `${stem}.pub`])
  return { secret: `${stem}.key`, publicKey: (await readFile(`${stem}.pub`)).toString('base64') }
}

// A package of the application folder's shape whose executable records its start.
async function makePackage(name, key) {
  const dir = join(scratch, name)
  await mkdir(join(dir, 'resources'), { recursive: true })
  await writeFile(join(dir, 'nimbrel'), '#!/bin/sh\necho "$0" > "$HOME/started"\n')
  await chmod(join(dir, 'nimbrel'), 0o755)
  await writeFile(join(dir, 'resources', 'libpdfium.so'), 'stand-in')
  const tarball = join(scratch, `${name}.tar.gz`)
  await run('tar', ['-czf', tarball, '-C', dir, 'nimbrel', 'resources'])
  await run('minisign', ['-S', '-s', key.secret, '-m', tarball, '-x', `${tarball}.minisig`])
  return { bytes: await readFile(tarball), signature: (await readFile(`${tarball}.minisig`)).toString('base64') }
}

function offer({ version, notes, required, pkg }) {
  served.package = pkg.bytes
  served.manifest = JSON.stringify({
    version,
    notes,
    required,
    pub_date: '2025-10-01T12:00:00Z',
    platforms: { 'linux-x86_64': { url: `${feed.url}/pkg.tar.gz`, signature: pkg.signature } },
  })
}

// A copy of the test build in a folder of its own: what an update replaces.
async function installedCopy(name) {
  const dir = join(scratch, name, 'Nimbrel')
  await mkdir(join(dir, 'resources'), { recursive: true })
  await copyFile(kTestBuild, join(dir, 'nimbrel'))
  await chmod(join(dir, 'nimbrel'), 0o755)
  await copyFile(join(kTestBuild, '..', 'resources', 'libpdfium.so'), join(dir, 'resources', 'libpdfium.so'))
  return dir
}

async function listing(dir) {
  const names = await readdir(dir, { recursive: true })
  return Promise.all(names.sort().map(async (n) => [n, (await readFile(join(dir, n)).catch(() => 'folder')).length]))
}

// The page's native message boxes from now on: their text, title and kind.
async function recordDialogs(page) {
  await page.evaluate(() => {
    window.__dialogs = []
    const transport = window.qt.webChannelTransport
    const send = transport.send.bind(transport)
    transport.send = (data) => {
      try {
        const message = JSON.parse(data)
        const [, name, args] = message.args ?? []
        if (name === 'dialog_message') window.__dialogs.push(typeof args === 'string' ? JSON.parse(args) : args)
      } catch {
        // not a call
      }
      send(data)
    }
  })
  return () =>
    page.evaluate(() => window.__dialogs.map(({ message, title, kind }) => ({ message, title, kind })))
}

let goodKey
let otherKey

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'nimbrel-update-e2e-'))
  goodKey = await makeKey('good')
  otherKey = await makeKey('other')
  const server = createServer((req, res) => {
    served.requests += 1
    if (served.down) {
      req.socket.destroy()
      return
    }
    if (req.url === kFeedPath && served.manifest) {
      res.writeHead(200, { 'Content-Type': 'application/json' })
      res.end(served.manifest)
    } else if (req.url === '/pkg.tar.gz' && served.package) {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': served.package.length })
      res.end(served.package)
    } else {
      res.writeHead(404)
      res.end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  feed = { server, url: `http://127.0.0.1:${server.address().port}` }
})

after(async () => {
  feed?.server.close()
  await rm(scratch, { recursive: true, force: true })
})

const feedEnv = (key) => ({ NIMBREL_UPDATE_ENDPOINT: feed.url + kFeedPath, NIMBREL_UPDATE_PUBKEY: key.publicKey })

test('an optional update: its notes, a skip that outlasts a restart, and "Check now" on About', async () => {
  offer({ version: kNext, notes: 'Line one\nLine two', pkg: await makePackage('optional', goodKey) })
  const appDir = await installedCopy('optional-app')
  let app = await launchApp({ app: join(appDir, 'nimbrel'), env: feedEnv(goodKey) })
  let home
  try {
    const main = await app.page('main')
    await pageReady(main)
    const dialog = main.getByRole('dialog')
    await dialog.waitFor()
    await dialog.getByText('Update available').waitFor()
    assert.equal((await dialog.locator('.update-versions').innerText()).trim(), `Installed ${kInstalled} · New ${kNext}`)
    await dialog.getByRole('heading', { name: "What's new" }).waitFor()
    assert.equal(await dialog.locator('.update-notes').innerText(), 'Line one\nLine two')
    await dialog.getByRole('button', { name: 'Skip this version' }).click()
    await dialog.waitFor({ state: 'detached' })
    assert.equal(await main.evaluate(() => localStorage.getItem('nimbrel_skipped_version')), kNext)
    home = app.home
    // Closed as a user closes it, so the web profile writes its storage out.
    await main.evaluate(() => {
      setTimeout(() => window.__NIMBREL__.window.getCurrentWindow().then((w) => w.close()), 50)
    })
    assert.equal(await app.exitCode(), 0)
  } finally {
    await app.close({ keepHome: true })
  }

  const asked = served.requests
  app = await launchApp({ home, app: join(appDir, 'nimbrel'), env: feedEnv(goodKey) })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const deadline = Date.now() + 10_000
    while (served.requests === asked && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100))
    assert.ok(served.requests > asked, 'the restarted application checked the feed')
    await new Promise((r) => setTimeout(r, 1000))
    assert.equal(await main.getByRole('dialog').count(), 0)

    // "Check now" shows the skipped version and forgets the skip.
    await main.evaluate(() => window.__NIMBREL__.core.invoke('bring_window_to_front_and_navigate', { page: 'about' }))
    const about = await app.page('preferences')
    await pageReady(about)
    // One version everywhere: the command, the About page, the dialog, and
    // the feed's own version counting as no update below.
    assert.equal(await about.evaluate(() => window.__NIMBREL__.core.invoke('get_app_version')), kInstalled)
    await about.getByText(`Version ${kInstalled}`, { exact: true }).waitFor()
    const checkNow = about.getByRole('button', { name: 'Check now' })
    await checkNow.click()
    const dialog = about.getByRole('dialog')
    await dialog.getByText(`Installed ${kInstalled} · New ${kNext}`).waitFor()
    // One type scale: "Check now" and the dialog's buttons are the pages' own
    // buttons, the dialog's text the size of the window's other text.
    const sizes = await about.evaluate(() => {
      const size = (element) => getComputedStyle(element).fontSize
      const buttons = [...document.querySelectorAll('.about-page button, .update-actions button')]
      return {
        buttons: [...new Set(buttons.map((b) => `${b.textContent.trim().replace(/^.*\.\.\.$/, 'Report')}: ${size(b)}`))],
        notes: size(document.querySelector('.update-notes')),
        title: size(document.querySelector('.update-title')),
      }
    })
    assert.deepEqual(sizes, {
      buttons: [
        'Check now: 13px',
        'Privacy Policy: 13px',
        'Terms of Service: 13px',
        'Report: 13px',
        'Skip this version: 13px',
        'Remind me later: 13px',
        'Update now: 13px',
      ],
      notes: '14px',
      title: '18px',
    })
    assert.equal(await about.evaluate(() => localStorage.getItem('nimbrel_skipped_version')), null)
    await dialog.getByRole('button', { name: 'Remind me later', exact: true }).last().click()
    await dialog.waitFor({ state: 'detached' })

    // Nothing newer: the native box, titled "Nimbrel", with its text.
    const dialogs = await recordDialogs(about)
    served.manifest = JSON.stringify({ version: kInstalled, platforms: {} })
    await checkNow.click()
    const named = (windows) => windows.filter((w) => w.name === 'Nimbrel')
    const windows = await waitForWindows(app.display, (w) => named(w).length === 2)
    assert.deepEqual(await dialogs(), [{ message: 'You’re using the latest version.', title: 'Nimbrel', kind: 'info' }])
    const box = named(windows).find((w) => w.width < 800)
    await typeKeys(app.display, box.id, 'Return')
    await waitForWindows(app.display, (w) => named(w).length === 1)

    // A feed that is down: one prefix in the toast.
    served.down = true
    await checkNow.click()
    const toast = about.locator('.toast-text')
    await toast.waitFor()
    const text = await toast.innerText()
    assert.match(text, /^Failed to check for updates: the update feed cannot be reached: /)
    assert.equal(text.split('Failed to check for updates').length, 2, text)
    served.down = false
  } finally {
    await app.close()
  }
})

test('a named feed that cannot be reached is an error in the log; no feed named is none', async () => {
  served.down = true
  const starts = [
    { env: feedEnv(goodKey), errors: [/\[nimbrel\] \[error\] Failed to check for updates: the update feed cannot be reached/, /\[nimbrel::webview\] \[error\] Update check failed: Failed to check for updates: /] },
    { env: {}, errors: [] },
  ]
  try {
    for (const { env, errors } of starts) {
      const app = await launchApp({ app: kTestBuild, env })
      try {
        const main = await app.page('main')
        await pageReady(main)
        const deadline = Date.now() + 10_000
        const done = (log) => /Failed to check for updates|Updater not available/.test(log) && (errors.length === 0 || /Update check/.test(log))
        while (!done(await app.logText()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100))
        await new Promise((r) => setTimeout(r, 500))
        const log = await app.logText()
        const errorLines = log.split('\n').filter((line) => line.includes('[error]'))
        assert.equal(errorLines.length, errors.length, log)
        errors.forEach((pattern, i) => assert.match(errorLines[i], pattern))
      } finally {
        await app.close()
      }
    }
  } finally {
    served.down = false
  }
})

test('a required update cannot be put off; a bad signature can be retried, a good package restarts', async () => {
  const appDir = await installedCopy('required-app')
  offer({ version: kNext, notes: 'Security fix', required: true, pkg: await makePackage('foreign', otherKey) })
  const app = await launchApp({ app: join(appDir, 'nimbrel'), env: feedEnv(goodKey) })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const dialog = main.getByRole('dialog')
    await dialog.waitFor()
    const badge = dialog.getByText('Required update')
    await badge.waitFor()
    assert.equal(await badge.evaluate((e) => getComputedStyle(e).color), 'rgb(185, 28, 28)')
    await dialog.getByText('This version is no longer supported. Update to continue using the app.').waitFor()
    assert.deepEqual(await dialog.getByRole('button').allInnerTexts(), ['Update now'])
    await main.keyboard.press('Escape')
    await main.mouse.click(5, 5)
    await new Promise((r) => setTimeout(r, 300))
    assert.equal(await dialog.count(), 1, 'Escape and the backdrop leave it open')

    const before = await listing(appDir)
    await dialog.getByRole('button', { name: 'Update now' }).click()
    const error = dialog.locator('.update-error')
    await error.waitFor()
    assert.equal(
      await error.evaluate((e) => e.textContent),
      'Failed to install update: the update is signed with another key You can try again. ',
    )
    assert.equal(await dialog.getByRole('button', { name: 'Update now' }).isEnabled(), true)
    assert.deepEqual(await listing(appDir), before, 'the folder is unchanged')

    offer({ version: kNext, notes: 'Security fix', required: true, pkg: await makePackage('good', goodKey) })
    await dialog.getByRole('button', { name: 'Update now' }).click()
    assert.equal(await app.exitCode(30_000), 0)
    assert.equal((await readFile(join(app.home, 'started'), 'utf8')).trim(), join(appDir, 'nimbrel'))
  } finally {
    await app.close()
  }
})
