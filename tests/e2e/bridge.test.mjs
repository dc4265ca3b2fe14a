// The command bridge and events, driven from the pages of the real windows.
import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { test } from 'node:test'
import { buildVersion, dataDirOf, launchApp, makeHome, nimbrelCmd, pageReady, viewableWindows, waitForWindows } from './harness.mjs'

async function withApp(body) {
  const app = await launchApp()
  try {
    await body(app)
  } finally {
    await app.close()
  }
}

async function invoke(page, name, args = {}) {
  return page.evaluate(
    ([n, a]) =>
      window.__NIMBREL__.core.invoke(n, a).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    [name, args],
  )
}

async function openPreferences(main) {
  await main.getByRole('button', { name: 'Settings' }).click()
}

// Asks the page's own window to close once the evaluation has returned.
async function closeSoon(page) {
  await page.evaluate(() => {
    setTimeout(() => window.__NIMBREL__.window.getCurrentWindow().then((w) => w.close()), 50)
  })
}

test('the main window starts, logs its start and answers commands through the bridge', async () => {
  await withApp(async (app) => {
    const main = await app.page('main')
    await pageReady(main)
    assert.equal(await main.title(), 'Nimbrel')
    assert.deepEqual(await main.evaluate(() => [window.innerWidth, window.innerHeight]), [1040, 760])
    const windows = await waitForWindows(app.display, (w) => w.some((x) => x.name === 'Nimbrel'))
    const native = windows.find((w) => w.name === 'Nimbrel')
    assert.deepEqual([native.width, native.height], [1040, 760])
    assert.match(await app.logText(), /\[nimbrel\] \[info\] Nimbrel Desktop App started successfully/)

    const cases = [
      { name: 'health_check', args: {}, expect: { ok: true, value: 'Desktop app is running normally' } },
      { name: 'get_app_version', args: { extra: 1 }, expect: { ok: true, value: buildVersion() } },
      { name: 'Health_Check', args: {}, expect: { ok: false, error: 'Command Health_Check not found' } },
      { name: 'no_such_command', args: {}, expect: { ok: false, error: 'Command no_such_command not found' } },
      {
        name: 'reveal_file_in_folder',
        args: {},
        expect: {
          ok: false,
          error:
            'invalid args `filePath` for command `reveal_file_in_folder`: command reveal_file_in_folder missing required key filePath',
        },
      },
      { name: 'reveal_file_in_folder', args: { filePath: app.home }, expect: { ok: false, error: 'FILE_NOT_FOUND' } },
      {
        name: 'bring_window_to_front',
        args: {},
        expect: { ok: true, value: 'Window brought to front successfully' },
      },
    ]
    for (const c of cases) {
      assert.deepEqual(await invoke(main, c.name, c.args), c.expect, `${c.name} ${JSON.stringify(c.args)}`)
    }
    // The command layer maps snake_case results to camelCase.
    const settings = await main.evaluate(() => window.__NIMBREL__.core.invoke('get_user_settings'))
    assert.equal(typeof settings.open_folder_after_conversion, 'boolean')
  })
})

test('without a GPU the windows are drawn by the software scene graph, unless the environment names one', async () => {
  // OpenGL under Xvfb is Mesa's llvmpipe. Both starts log at debug level.
  const line =
    /\[nimbrel::platform\] \[debug\] OpenGL is the software rasteriser llvmpipe[^:\n]*: windows are drawn by Qt's software scene graph/
  const rows = [
    { env: {}, drawn: true },
    { env: { QSG_RHI_BACKEND: 'opengl' }, drawn: false },
  ]
  for (const { env, drawn } of rows) {
    const home = await makeHome()
    assert.equal((await nimbrelCmd(home, 'health_check')).code, 0)
    const configFile = join(dataDirOf(home), 'config.toml')
    const config = await readFile(configFile, 'utf8')
    await writeFile(configFile, config.replace(/^level = "info"$/m, 'level = "debug"'))
    const app = await launchApp({ home, env })
    try {
      await pageReady(await app.page('main'))
      const log = await app.logText()
      assert.equal(line.test(log), drawn, JSON.stringify(env))
    } finally {
      await app.close()
    }
  }
})

test('back-end events reach every window, windows reach each other, and a page acts only as its own window', async () => {
  await withApp(async (app) => {
    const main = await app.page('main')
    await pageReady(main)
    await openPreferences(main)
    const prefs = await app.page('preferences')
    await pageReady(prefs)
    await prefs.getByRole('heading', { name: 'Settings' }).waitFor()

    const record = (page, event) =>
      page.evaluate((name) => {
        window.__seen = []
        return window.__NIMBREL__.event.listen(name, (e) => window.__seen.push([e.payload, e.windowLabel]))
          .then(() => true)
      }, event)
    await record(main, 'navigate_to_page')
    await record(prefs, 'navigate_to_page')

    // The back end emits navigate_to_page to all windows; the main window
    // then switches the preferences window to its About page.
    assert.deepEqual(await invoke(main, 'bring_window_to_front_and_navigate', { page: 'about' }), {
      ok: true,
      value: 'Window brought to front and navigated to page: about',
    })
    for (const page of [main, prefs]) {
      await page.waitForFunction(() => window.__seen.length === 1)
      assert.deepEqual(await page.evaluate(() => window.__seen), [['about', '']])
    }
    await prefs.getByRole('heading', { name: 'About' }).waitFor()

    // A window's event reaches the others, labelled with its sender.
    await main.evaluate(() => {
      window.__fromPrefs = []
      return window.__NIMBREL__.event.listen('hello', (e) => window.__fromPrefs.push([e.payload, e.windowLabel]))
    })
    await prefs.evaluate(() => window.__NIMBREL__.event.emit('hello', { n: 1 }))
    await main.waitForFunction(() => window.__fromPrefs.length === 1)
    assert.deepEqual(await main.evaluate(() => window.__fromPrefs), [[{ n: 1 }, 'preferences']])

    // The preferences page cannot guard the main window's close request.
    const refused = await prefs.evaluate(() =>
      new window.__NIMBREL__.window.AppWindow('main').onCloseRequested(() => {}).then(
        () => 'accepted',
        (error) => String(error),
      ),
    )
    assert.match(refused, /own window/)
    // Window labels outside the known ones are refused.
    const unknown = await main.evaluate(() =>
      window.__NIMBREL__.window.AppWindow.create('elsewhere', { url: '/' }).then(
        () => 'created',
        (error) => String(error),
      ),
    )
    assert.equal(unknown, 'unknown window label `elsewhere`')
    const remote = await main.evaluate(() =>
      window.__NIMBREL__.window.AppWindow.create('preview', { url: 'https://127.0.0.1/' }).then(
        () => 'created',
        (error) => String(error),
      ),
    )
    assert.equal(remote, "window `preview` may only show the app's own pages")
  })
})

test('the hidden formula renderer window may only exchange events', async () => {
  await withApp(async (app) => {
    const main = await app.page('main')
    await pageReady(main)
    await main.evaluate(() => {
      window.__ready = []
      return window.__NIMBREL__.event.listen('formula-renderer-ready', (e) => window.__ready.push(e.windowLabel))
    })
    await main.evaluate(() =>
      window.__NIMBREL__.window.AppWindow.create('formula-renderer', { url: '/?window=formula-renderer' }),
    )
    const renderer = await app.pageWhere((url) => url.includes('window=formula-renderer'))
    await renderer.waitForFunction(() => window.__NIMBREL__ !== undefined)
    assert.deepEqual(await invoke(renderer, 'health_check'), {
      ok: false,
      error: 'Command health_check is not allowed in the window formula-renderer',
    })
    const created = await renderer.evaluate(() =>
      window.__NIMBREL__.window.AppWindow.create('preferences').then(
        () => 'created',
        (error) => String(error),
      ),
    )
    assert.equal(created, 'The operation window_create is not allowed in the window formula-renderer')
    await renderer.evaluate(() => window.__NIMBREL__.event.emit('formula-renderer-ready'))
    await main.waitForFunction(() => window.__ready.length === 1)
    assert.deepEqual(await main.evaluate(() => window.__ready), ['formula-renderer'])
    // It exists, but no window on the screen shows it.
    const found = await main.evaluate(() =>
      window.__NIMBREL__.window.AppWindow.getByLabel('formula-renderer').then((w) => w?.label),
    )
    assert.equal(found, 'formula-renderer')
    const shown = (await viewableWindows(app.display)).map((w) => w.name)
    assert.ok(!shown.includes('Nimbrel Formula Renderer'), JSON.stringify(shown))
  })
})

test('pages load only their own embedded files: no remote, no file, no inline script', async () => {
  const hits = []
  const server = createServer((req, res) => {
    hits.push(req.url)
    res.end('x')
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  try {
    await withApp(async (app) => {
      const main = await app.page('main')
      await pageReady(main)
      const outcome = await main.evaluate(async (remotePort) => {
        const load = (tag, attrs) =>
          new Promise((resolve) => {
            const el = document.createElement(tag)
            el.onload = () => resolve('loaded')
            el.onerror = () => resolve('refused')
            Object.assign(el, attrs)
            document.body.append(el)
            setTimeout(() => resolve('timeout'), 3000)
          })
        window.__inline = false
        const inline = document.createElement('script')
        inline.textContent = 'window.__inline = true'
        document.body.append(inline)
        const button = document.createElement('button')
        button.setAttribute('onclick', 'window.__inline = true')
        document.body.append(button)
        button.click()
        return {
          remoteImage: await load('img', { src: `http://127.0.0.1:${remotePort}/a.png` }),
          remoteScript: await load('script', { src: `http://127.0.0.1:${remotePort}/a.js` }),
          fileImage: await load('img', { src: 'file:///etc/hosts' }),
          missingScript: await load('script', { src: '/assets/missing.js', type: 'module' }),
          ownLogo: await load('img', { src: document.querySelector('.top-bar-logo').src }),
          inline: window.__inline,
          csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? '',
        }
      }, port)
      assert.equal(outcome.remoteImage, 'refused')
      assert.equal(outcome.remoteScript, 'refused')
      assert.equal(outcome.fileImage, 'refused')
      assert.equal(outcome.missingScript, 'refused')
      assert.equal(outcome.ownLogo, 'loaded')
      assert.equal(outcome.inline, false)
      assert.match(outcome.csp, /script-src 'self'/)
      assert.match(outcome.csp, /object-src 'none'/)
      // A page navigated elsewhere stays on its own origin.
      await main.evaluate((p) => {
        window.location.href = `http://127.0.0.1:${p}/away`
      }, port)
      await new Promise((r) => setTimeout(r, 1000))
      assert.ok(main.url().startsWith('nimbrel://localhost/'), main.url())
    })
    assert.deepEqual(hits, [])
  } finally {
    server.close()
  }
})

test('local storage survives a restart; closing the last window ends the process with 0', async () => {
  const first = await launchApp()
  let home
  try {
    home = first.home
    const main = await first.page('main')
    await pageReady(main)
    await main.evaluate(() => localStorage.setItem('nimbrel:e2e', 'kept'))
    await closeSoon(main)
    assert.equal(await first.exitCode(), 0)
  } finally {
    await first.close({ keepHome: true })
  }
  const second = await launchApp({ home })
  try {
    const main = await second.page('main')
    await pageReady(main)
    assert.equal(await main.evaluate(() => localStorage.getItem('nimbrel:e2e')), 'kept')
  } finally {
    await second.close()
  }
})
