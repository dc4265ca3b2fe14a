// Starts the real application under its own X server with remote debugging
// on a loopback port, and connects Playwright to its web views.
import { execFile, spawn } from 'node:child_process'
import { chmod, mkdtemp, mkdir, readFile, rm, writeFile } from 'node:fs/promises'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { rgbPng } from './png.mjs'

const kAppPath = process.env.NIMBREL_APP
const kCmdPath = process.env.NIMBREL_CMD
const kStartTimeoutMs = 30_000

export const kAppOrigin = 'nimbrel://localhost'

// The build's version (the project version in CMakeLists.txt): what the
// version command, the About page and the update dialog all name.
export function buildVersion() {
  const version = process.env.NIMBREL_BUILD_VERSION
  if (!/^\d+\.\d+\.\d+$/.test(version ?? '')) throw new Error("NIMBREL_BUILD_VERSION must name the build's version")
  return version
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.unref()
    server.on('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

// Xvfb picks a free display and writes its number to fd 3.
function startXvfb(size = '1400x1000') {
  return new Promise((resolve, reject) => {
    const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
    })
    let output = ''
    xvfb.stdio[3].on('data', (chunk) => {
      output += chunk
      const match = output.match(/^(\d+)\n/)
      if (match) resolve({ process: xvfb, display: `:${match[1]}` })
    })
    xvfb.on('error', reject)
    xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)))
  })
}

// An X server of its own for a test that starts the application without
// launchApp (no web view to connect to): {display, stop()}. `size` is the
// screen's, "WIDTHxHEIGHT".
export async function startDisplay({ size } = {}) {
  const xvfb = await startXvfb(size)
  return { display: xvfb.display, stop: () => stop(xvfb.process) }
}

async function waitForDevTools(port, app) {
  const deadline = Date.now() + kStartTimeoutMs
  while (Date.now() < deadline) {
    if (app.exitCode !== null) throw new Error(`the application ended with ${app.exitCode}`)
    try {
      const response = await fetch(`http://127.0.0.1:${port}/json/version`)
      if (response.ok) return
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100))
  }
  throw new Error('remote debugging did not come up')
}

function stop(child, signal = 'SIGTERM') {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve()
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
    child.once('exit', () => {
      clearTimeout(timer)
      resolve()
    })
    child.kill(signal)
  })
}

// The folders of a test home, as the application and nimbrel-cmd see them.
export function homeEnv(home) {
  return {
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
  }
}

export const dataDirOf = (home) => join(home, 'data', 'Tarnwick', 'Nimbrel')

// A fresh home that a test prepares before the application's first start.
export async function makeHome() {
  const home = await mkdtemp(join(tmpdir(), 'nimbrel-e2e-'))
  await mkdir(join(home, 'runtime'), { recursive: true, mode: 0o700 })
  return home
}

// Runs one back-end command in the test home: {code, stdout, stderr}.
export function nimbrelCmd(home, command, args = {}) {
  if (!kCmdPath) throw new Error('NIMBREL_CMD must name nimbrel-cmd')
  return new Promise((resolve) => {
    execFile(
      kCmdPath,
      [command, JSON.stringify(args)],
      { cwd: home, env: { ...process.env, ...homeEnv(home) } },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr }),
    )
  })
}

// Runs SQL on the test home's database with the sqlite3 tool. The application
// may be writing at that moment (a loaded machine makes that likely), so the
// tool waits for the lock as the application's own connections do instead of
// failing at once with "database is locked".
export function sqlite(home, sql) {
  return new Promise((resolve, reject) => {
    execFile('sqlite3', ['-cmd', '.timeout 5000', join(dataDirOf(home), 'nimbrel.db'), sql], (error, stdout, stderr) => {
      if (error) reject(new Error(`${error.message}\n${stderr}`))
      else resolve(stdout)
    })
  })
}

// Runs a program: {code, output} with standard output and error together.
export function runTool(command, args) {
  return new Promise((resolve) => {
    execFile(command, args, { maxBuffer: 1 << 24 }, (error, stdout, stderr) =>
      resolve({ code: error ? (error.code ?? 1) : 0, output: `${stdout}${stderr}` }),
    )
  })
}

// An EPUB file as a reader gets it: `check` is EPUBCheck's {code, output} on
// it, `names` its entries' names and `entry(name)` an entry's text.
export async function openEpub(book) {
  const check = await runTool('sh', ['-c', 'java -jar "$(command -v epubcheck)" "$0"', book])
  const names = (await runTool('unzip', ['-Z1', book])).output.split('\n').filter(Boolean)
  const entry = async (name) => (await runTool('unzip', ['-p', book, name])).output
  return { check, names, entry }
}

// A recording xdg-open first on the PATH: what the application asks the
// desktop to open is written to a file instead.
export async function recordingOpener() {
  const dir = await mkdtemp(join(tmpdir(), 'nimbrel-opener-'))
  const record = join(dir, 'opened.txt')
  const script = join(dir, 'xdg-open')
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${record}'\n`)
  await chmod(script, 0o755)
  return {
    dir,
    env: { PATH: `${dir}:${process.env.PATH}`, BROWSER: '', DEFAULT_BROWSER: '' },
    opened: async () => (await readFile(record, 'utf8').catch(() => '')).split('\n').filter(Boolean),
    remove: () => rm(dir, { recursive: true, force: true }),
  }
}

// The loopback stand-in for the OCR service, the vendor's job API and the
// upload target (nimbrel-fake-services). Its scenario file is reread before
// every request, so `scenario()` changes the faults between requests; the
// journal holds one {method, path, query, headers, body} per request.
// The program ends when its standard input closes, so it cannot outlive
// the test.
export async function startFakeServices(scenario = {}) {
  const program = process.env.NIMBREL_FAKE_SERVICES
  if (!program) throw new Error('NIMBREL_FAKE_SERVICES must name nimbrel-fake-services')
  const dir = await mkdtemp(join(tmpdir(), 'nimbrel-fake-'))
  const scenarioFile = join(dir, 'scenario.json')
  const journalFile = join(dir, 'journal.jsonl')
  await writeFile(scenarioFile, JSON.stringify(scenario))
  const child = spawn(program, ['--scenario', scenarioFile, '--journal', journalFile], {
    stdio: ['pipe', 'pipe', 'inherit'],
  })
  const exited = new Promise((resolve) => child.once('exit', resolve))
  const root = await new Promise((resolve, reject) => {
    let output = ''
    child.stdout.on('data', (chunk) => {
      output += chunk
      const match = output.match(/^(http:\/\/127\.0\.0\.1:\d+)\n/)
      if (match) resolve(match[1])
    })
    child.once('error', reject)
    child.once('exit', (code) => reject(new Error(`nimbrel-fake-services ended with ${code}`)))
  })
  return {
    root,
    scenario: (next) => writeFile(scenarioFile, JSON.stringify(next)),
    async journal() {
      const text = await readFile(journalFile, 'utf8').catch(() => '')
      // Only whole lines: a request may be being written as the file is read.
      return text
        .split('\n')
        .slice(0, -1)
        .filter(Boolean)
        .map((line) => JSON.parse(line))
    },
    async stop() {
      child.stdin.end()
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
      await exited
      clearTimeout(timer)
      await rm(dir, { recursive: true, force: true })
    },
  }
}

// A test home whose config.toml (the defaults, written before the first
// start) names `root` as the vendor's service.
export async function homeWithLandingRoot(root) {
  const home = await makeHome()
  const made = await nimbrelCmd(home, 'health_check')
  if (made.code !== 0) throw new Error(`nimbrel-cmd health_check failed: ${made.stderr}`)
  const configFile = join(dataDirOf(home), 'config.toml')
  const config = await readFile(configFile, 'utf8')
  const changed = config.replace(/^landing_root = .*$/m, `landing_root = "${root}/"`)
  if (changed === config) throw new Error('config.toml has no landing_root line')
  await writeFile(configFile, changed)
  return home
}

// The home's books go to a folder of its own, and no file manager opens
// after an export; returns that folder.
export async function sendBooksToOwnFolder(home) {
  const exportDir = join(home, 'books')
  const settingsPath = join(dataDirOf(home), 'settings.json')
  const settings = JSON.parse(await readFile(settingsPath, 'utf8').catch(() => '{}'))
  await writeFile(
    settingsPath,
    JSON.stringify({ ...settings, output_directory: exportDir, open_folder_after_conversion: false }, null, 2),
  )
  return exportDir
}

// Converts pages `from` to `to` of `pdf` on the main window's Convert page
// (`pagesText`: the page count it shows once the file is read) and returns
// the editor window's page once it shows the book, within `timeoutMs`.
export async function convertIntoEditor(app, main, pdf, pagesText, from, to, timeoutMs = 90_000) {
  const convertPage = main.locator('section.page-convert')
  await chooseThroughDialog(app, convertPage.getByRole('button', { name: 'choose a file' }), pdf)
  await convertPage.getByText(pagesText, { exact: true }).waitFor()
  await convertPage.getByLabel('Page range').check()
  await convertPage.getByLabel('From').fill(String(from))
  await convertPage.getByLabel('to', { exact: true }).fill(String(to))
  await convertPage.getByRole('button', { name: 'Convert', exact: true }).click()
  await waitForWindows(app.display, (w) => w.some((x) => x.name === 'Nimbrel Editor'), timeoutMs)
  const editor = await app.page('preview')
  await pageReady(editor)
  await editor.getByText(`of ${to - from + 1}`).waitFor()
  return editor
}

// The valgrind package's manual ("397 pages"), unpacked into a new folder
// named from `prefix`: the PDF's path.
export async function unpackValgrindManual(prefix) {
  const pdf = join(await mkdtemp(join(tmpdir(), prefix)), 'valgrind_manual.pdf')
  const gz = '/usr/share/doc/valgrind/valgrind_manual.pdf.gz'
  const unpacked = await runTool('sh', ['-c', 'gzip -dc "$0" > "$1"', gz, pdf])
  if (unpacked.code !== 0) throw new Error(`the manual did not unpack: ${unpacked.output}`)
  return pdf
}

// Pages `from` to `to` of `pdf` converted into the editor as a user does
// (`pagesText`: the page count the Convert page shows for the file), with
// the stand-in services answering by `ocr` (their OCR scenario) and the
// books going to a folder of their own. Runs `use({ app, main, home, editor,
// exportDir })` once the editor shows the book (within `timeoutMs`), then
// closes the application and the services.
export async function withBookInEditor({ pdf, pagesText, from, to, ocr = {}, timeoutMs }, use) {
  const fake = await startFakeServices({ ocr })
  const home = await homeWithLandingRoot(fake.root)
  const exportDir = await sendBooksToOwnFolder(home)
  const app = await launchApp({ home })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const editor = await convertIntoEditor(app, main, pdf, pagesText, from, to, timeoutMs)
    await use({ app, main, home, editor, exportDir })
  } finally {
    await app.close()
    await fake.stop()
  }
}

export const collapseSpace = (text) => text.replace(/\s+/g, ' ').trim()

// The editor's page as the reader sees it in the window.
export function shownText(editor) {
  return editor.evaluate(() =>
    [...document.querySelectorAll('.preview-block-content')].map((e) => e.innerText).join('\n'),
  )
}

// Clicks the editor's page button `button` and waits until page `number`
// is shown and loaded.
export async function turnEditorPage(editor, button, number) {
  const pageBox = editor.getByRole('spinbutton', { name: 'Page number' })
  await button.click()
  await eventually(async () => Number(await pageBox.inputValue()), number, 15_000)
  await eventually(async () => (await editor.locator('.preview-page-loading').count()) === 0, true, 15_000)
}

// Exports the editor's book and reads `book` once the editor has closed:
// EPUBCheck's {code, output} as `check`, the chapters' markup as `chapters`
// and their words as `text` (tags dropped, the entities of <, >, & and the
// no-break space read back, white space collapsed).
export async function exportAndReadBook(app, editor, book) {
  await editor.getByRole('button', { name: 'Export EPUB' }).click()
  await waitForWindows(app.display, (w) => w.every((x) => x.name !== 'Nimbrel Editor'), 120_000)
  const { check, names, entry } = await openEpub(book)
  const chapters = (await Promise.all(names.filter((n) => /chapter_\d{3}\.xhtml$/.test(n)).map(entry))).join('\n')
  const text = collapseSpace(
    chapters
      .replace(/<[^>]*>/g, '')
      .replaceAll('&lt;', '<')
      .replaceAll('&gt;', '>')
      .replaceAll('&#160;', ' ')
      .replaceAll('&amp;', '&'),
  )
  return { check, chapters, text }
}

// Waits until `read()` gives `expected` (compared as JSON), else fails with the last value.
export async function eventually(read, expected, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs
  let value
  while (Date.now() < deadline) {
    value = await read()
    if (JSON.stringify(value) === JSON.stringify(expected)) return value
    await new Promise((r) => setTimeout(r, 100))
  }
  const { deepEqual } = await import('node:assert/strict')
  deepEqual(value, expected)
  return value
}

// Records the page's bridge calls by name (commands and host operations),
// from the call on: window.__bridgeCalls.
export async function recordBridgeCalls(page) {
  await page.evaluate(() => {
    window.__bridgeCalls = []
    const transport = window.qt.webChannelTransport
    const send = transport.send.bind(transport)
    transport.send = (data) => {
      try {
        const message = JSON.parse(data)
        if (Array.isArray(message.args) && typeof message.args[1] === 'string') {
          window.__bridgeCalls.push(message.args[1])
        }
      } catch {
        // not a call
      }
      send(data)
    }
  })
  return {
    count: (name) => page.evaluate((n) => window.__bridgeCalls.filter((c) => c === n).length, name),
  }
}

// Starts the application with a fresh HOME and data folder (or the `home`
// of an earlier run, to see what it kept).
// `app` starts another build of the application; `executable` and `args`
// another program of the build (the render harness).
export async function launchApp({
  home: reuseHome,
  env: extraEnv = {},
  app: appPath = kAppPath,
  executable,
  args = [],
} = {}) {
  const program = executable ?? appPath
  if (!program) throw new Error('NIMBREL_APP must name the application executable')
  const home = reuseHome ?? (await makeHome())
  const runtimeDir = join(home, 'runtime')
  await mkdir(runtimeDir, { recursive: true, mode: 0o700 })
  const dataDir = dataDirOf(home)
  const port = await freePort()
  const xvfb = await startXvfb()
  const env = {
    ...process.env,
    ...homeEnv(home),
    DISPLAY: xvfb.display,
    QT_QPA_PLATFORM: 'xcb',
    // Software rendering only here: there is no GPU under Xvfb.
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    LIBGL_ALWAYS_SOFTWARE: '1',
    NIMBREL_REMOTE_DEBUGGING_PORT: String(port),
    ...extraEnv,
  }
  delete env.WAYLAND_DISPLAY
  delete env.DBUS_SESSION_BUS_ADDRESS
  // Chromium refuses to run sandboxed as root.
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1'

  const app = spawn(program, args, { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] })
  let output = ''
  let stdout = ''
  // Standard error line by line, each with the time it arrived.
  const stderrLines = []
  let partial = ''
  app.stdout.on('data', (chunk) => {
    output += chunk
    stdout += chunk
  })
  app.stderr.on('data', (chunk) => {
    output += chunk
    partial += chunk
    const lines = partial.split('\n')
    partial = lines.pop()
    for (const text of lines) stderrLines.push({ text, at: Date.now() })
  })
  const exited = new Promise((resolve) => app.once('exit', (code) => resolve(code)))

  let browser
  try {
    await waitForDevTools(port, app)
    browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true })
  } catch (error) {
    await stop(app)
    await stop(xvfb.process)
    throw new Error(`${error.message}\n--- application output ---\n${output}`)
  }

  return {
    browser,
    home,
    // The exit code, or an error when the process is still running after `timeoutMs`.
    exitCode(timeoutMs = 15_000) {
      return Promise.race([
        exited,
        new Promise((_, reject) =>
          setTimeout(() => reject(new Error('the application is still running')), timeoutMs).unref(),
        ),
      ])
    },
    dataDir,
    display: xvfb.display,
    process: app,
    exited,
    output: () => output,
    stdout: () => stdout,
    stderrLines: () => stderrLines,
    // The page of a window, found by the `window` parameter of its address.
    async page(role = 'main', timeoutMs = 15_000) {
      const deadline = Date.now() + timeoutMs
      while (Date.now() < deadline) {
        for (const context of browser.contexts()) {
          for (const page of context.pages()) {
            if (page.isClosed()) continue
            const url = new URL(page.url())
            if (url.origin !== kAppOrigin && !page.url().startsWith(kAppOrigin)) continue
            const param = url.searchParams.get('window')
            const pageRole = param === 'preferences' || param === 'preview' ? param : 'main'
            if (pageRole === role) return page
          }
        }
        await new Promise((r) => setTimeout(r, 100))
      }
      throw new Error(`no ${role} window appeared`)
    },
    // The first page whose address satisfies `predicate`.
    async pageWhere(predicate, timeoutMs = 15_000) {
      const deadline = Date.now() + timeoutMs
      while (Date.now() < deadline) {
        const found = browser.contexts().flatMap((c) => c.pages()).find((p) => predicate(p.url()))
        if (found) return found
        await new Promise((r) => setTimeout(r, 100))
      }
      throw new Error('no such page appeared')
    },
    pages() {
      return browser.contexts().flatMap((context) => context.pages())
    },
    async logText() {
      return readFile(join(dataDir, 'logs', 'nimbrel.log'), 'utf8')
    },
    async close({ keepHome = false } = {}) {
      await browser.close().catch(() => {})
      await stop(app)
      await stop(xvfb.process)
      if (!keepHome) await rm(home, { recursive: true, force: true })
    },
  }
}

// Waits until the page's framework object and shell are there.
export async function pageReady(page) {
  await page.waitForFunction(() => window.__NIMBREL__ !== undefined && document.querySelector('#app > *'))
}

function run(command, args, display) {
  return new Promise((resolve, reject) => {
    execFile(command, args, { env: { ...process.env, DISPLAY: display } }, (error, stdout) => {
      if (error) reject(error)
      else resolve(stdout)
    })
  })
}

// The X server's mapped windows with a name: {id, name, width, height, x, y},
// x and y the window's upper left corner on the screen.
export async function viewableWindows(display) {
  // The tree query fails when a window goes away while it is read.
  let tree
  for (let attempt = 1; ; ++attempt) {
    try {
      tree = await run('xwininfo', ['-root', '-tree'], display)
      break
    } catch (error) {
      if (attempt === 5) throw error
      await new Promise((r) => setTimeout(r, 50))
    }
  }
  const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) (?:"([^"]*)"|\(has no name\))[^\n]*?(\d+)x(\d+)\+/gm)]
  const windows = []
  for (const [, id, name, width, height] of ids) {
    let info
    try {
      info = await run('xwininfo', ['-id', id], display)
    } catch {
      continue // gone meanwhile
    }
    if (/Map State: IsViewable/.test(info)) {
      const x = Number(info.match(/Absolute upper-left X:\s+(-?\d+)/)?.[1])
      const y = Number(info.match(/Absolute upper-left Y:\s+(-?\d+)/)?.[1])
      windows.push({ id, name: name ?? '', width: Number(width), height: Number(height), x, y })
    }
  }
  return windows
}

// Waits until `predicate(windows)` holds for the X server's mapped windows.
export async function waitForWindows(display, predicate, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs
  let windows = []
  while (Date.now() < deadline) {
    windows = await viewableWindows(display)
    if (predicate(windows)) return windows
    await new Promise((r) => setTimeout(r, 200))
  }
  throw new Error(`windows did not reach the expected state: ${JSON.stringify(windows)}`)
}

// The window named `name` once it has stopped changing its size and place: a
// window may be mapped at a default size and laid out a moment later.
export async function waitForSettledWindow(display, name, timeoutMs = 10_000) {
  const deadline = Date.now() + timeoutMs
  let last = null
  while (Date.now() < deadline) {
    const found = (await viewableWindows(display)).find((x) => x.name === name)
    const same = found && last && ['id', 'width', 'height', 'x', 'y'].every((k) => found[k] === last[k])
    if (same) return found
    last = found ?? null
    await new Promise((r) => setTimeout(r, 250))
  }
  throw new Error(`the window "${name}" did not settle: ${JSON.stringify(last)}`)
}

// Keys typed into the focused X window, as a user types them.
export async function typeKeys(display, windowId, ...keys) {
  await run('xdotool', ['windowactivate', '--sync', windowId], display).catch(() => {})
  await run('xdotool', ['windowfocus', '--sync', windowId, 'key', '--clearmodifiers', ...keys], display)
}

// The xdotool key names of a text's characters, so a path can be typed.
export const xdoKeys = (text) =>
  [...text].map((c) => ({ '/': 'slash', '.': 'period', '-': 'minus', _: 'underscore', ' ': 'space' })[c] ?? c)

// Clicks `clickTarget`, which opens the file dialog, types `path` into the
// dialog as a user would and waits until the dialog has gone.
export async function chooseThroughDialog(app, clickTarget, path) {
  const before = (await viewableWindows(app.display)).map((w) => w.id)
  await clickTarget.click()
  const windows = await waitForWindows(app.display, (w) => w.some((x) => !before.includes(x.id)))
  const dialog = windows.find((x) => !before.includes(x.id))
  await typeKeys(app.display, dialog.id, 'ctrl+a')
  await typeKeys(app.display, dialog.id, ...xdoKeys(path), 'Return')
  await waitForWindows(app.display, (w) => !w.some((x) => x.id === dialog.id))
}

// What a window manager sends when the user presses a window's close button:
// a WM_DELETE_WINDOW client message. Xvfb runs no window manager, so python3
// sends it through libX11.
const kCloseRequest = `
import ctypes, sys
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),
                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),
                ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]
display = x.XOpenDisplay(None)
if not display:
    sys.exit('no display')
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = int(sys.argv[1], 16)
event.xclient.message_type = x.XInternAtom(display, b'WM_PROTOCOLS', 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b'WM_DELETE_WINDOW', 0)
x.XSendEvent(display, event.xclient.window, 0, 0, ctypes.byref(event))
x.XFlush(display)
`

// Presses the close button of the X window `windowId`.
export async function pressCloseButton(display, windowId) {
  await run('python3', ['-c', kCloseRequest, windowId], display)
}

// Reads the pixels of a mapped window on a 24-bit screen with libX11.
const kWindowPixels = `
import ctypes, sys
x = ctypes.CDLL('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
class XImage(ctypes.Structure):
    _fields_ = [('width', ctypes.c_int), ('height', ctypes.c_int), ('xoffset', ctypes.c_int),
                ('format', ctypes.c_int), ('data', ctypes.c_void_p), ('byte_order', ctypes.c_int),
                ('bitmap_unit', ctypes.c_int), ('bitmap_bit_order', ctypes.c_int),
                ('bitmap_pad', ctypes.c_int), ('depth', ctypes.c_int),
                ('bytes_per_line', ctypes.c_int), ('bits_per_pixel', ctypes.c_int)]
x.XGetImage.restype = ctypes.POINTER(XImage)
x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                        ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
display = x.XOpenDisplay(None)
if not display:
    sys.exit('no display')
width, height = int(sys.argv[2]), int(sys.argv[3])
image = x.XGetImage(display, int(sys.argv[1], 16), 0, 0, width, height, 0xFFFFFFFF, 2)  # ZPixmap
if not image or image.contents.bits_per_pixel != 32:
    sys.exit('no 32-bit image of the window')
sys.stdout.buffer.write(ctypes.string_at(image.contents.data, image.contents.bytes_per_line * height))
`

// The pixels of the X window `window` ({id, width, height} as
// viewableWindows gives it): {width, height, rgb(x, y)} with rgb giving
// [red, green, blue].
export async function windowPixels(display, window) {
  const pixels = await new Promise((resolve, reject) => {
    execFile(
      'python3',
      ['-c', kWindowPixels, window.id, String(window.width), String(window.height)],
      { env: { ...process.env, DISPLAY: display }, encoding: 'buffer', maxBuffer: 1 << 26 },
      (error, stdout) => (error ? reject(error) : resolve(stdout)),
    )
  })
  const stride = pixels.length / window.height
  // Blue, green, red and a pad byte on a little-endian 24-bit screen.
  const rgb = (x, y) => {
    const at = y * stride + x * 4
    return [pixels[at + 2], pixels[at + 1], pixels[at]]
  }
  return { width: window.width, height: window.height, rgb }
}

// Writes a PNG of the X window `window` ({id, width, height} as
// viewableWindows gives it): for windows without a web view, such as a
// message box.
export async function windowScreenshot(display, window, file) {
  const { rgb } = await windowPixels(display, window)
  const png = rgbPng(window.width, window.height, (y) => {
    const row = Buffer.alloc(window.width * 3)
    for (let x = 0; x < window.width; x++) row.set(rgb(x, y), x * 3)
    return row
  })
  await writeFile(file, png)
}

// Asks the CLIPBOARD's owner for its text as UTF-8, as a pasting program does.
const kClipboardText = `
import ctypes, sys, time
x = ctypes.CDLL('libX11.so.6')
V, L = ctypes.c_void_p, ctypes.c_ulong
x.XOpenDisplay.restype = V
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = L
x.XDefaultRootWindow.argtypes = [V]
x.XCreateSimpleWindow.restype = L
x.XCreateSimpleWindow.argtypes = [V, L, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                                  ctypes.c_uint, L, L]
x.XInternAtom.restype = L
x.XInternAtom.argtypes = [V, ctypes.c_char_p, ctypes.c_int]
x.XConvertSelection.argtypes = [V, L, L, L, L, L]
x.XPending.argtypes = [V]
x.XNextEvent.argtypes = [V, V]
x.XGetWindowProperty.argtypes = [V, L, L, ctypes.c_long, ctypes.c_long, ctypes.c_int, L,
                                 ctypes.POINTER(L), ctypes.POINTER(ctypes.c_int), ctypes.POINTER(L),
                                 ctypes.POINTER(L), ctypes.POINTER(ctypes.c_void_p)]
display = x.XOpenDisplay(None)
if not display:
    sys.exit('no display')
window = x.XCreateSimpleWindow(display, x.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
prop = x.XInternAtom(display, b'NIMBREL_PASTE', 0)
x.XConvertSelection(display, x.XInternAtom(display, b'CLIPBOARD', 0),
                    x.XInternAtom(display, b'UTF8_STRING', 0), prop, window, 0)
event = (ctypes.c_long * 24)()
deadline = time.time() + 5
while True:
    if time.time() > deadline:
        sys.exit('the clipboard did not answer')
    if not x.XPending(display):
        time.sleep(0.02)
        continue
    x.XNextEvent(display, event)
    if ctypes.cast(event, ctypes.POINTER(ctypes.c_int))[0] == 31:  # SelectionNotify
        break
kind, bits, count, rest, data = L(), ctypes.c_int(), L(), L(), ctypes.c_void_p()
x.XGetWindowProperty(display, window, prop, 0, 1 << 20, 0, 0, ctypes.byref(kind), ctypes.byref(bits),
                     ctypes.byref(count), ctypes.byref(rest), ctypes.byref(data))
if not data.value:
    sys.exit('the clipboard is empty')
sys.stdout.write(ctypes.string_at(data.value, count.value).decode('utf-8'))
`

// The text of a selectable label, as a user copies it: a click into it at
// (`x`, `y`) of the window, Ctrl+A and Ctrl+C, then the clipboard read.
export async function copyLabelText(display, windowId, x, y) {
  await run('xdotool', ['mousemove', '--window', windowId, String(x), String(y), 'click', '1'], display)
  await run('xdotool', ['key', '--clearmodifiers', 'ctrl+a', 'ctrl+c'], display)
  return run('python3', ['-c', kClipboardText], display)
}

// The text of a selectable label between two points of the window, as a
// user selects it: a click at `from`, a click with Shift held at `to`, Ctrl+C.
export async function copyLabelRange(display, windowId, from, to) {
  // A press inside the selection would start a drag instead of a new
  // selection: an arrow key drops the one there is.
  await run('xdotool', ['key', 'Right'], display)
  await run('xdotool', ['mousemove', '--window', windowId, String(from.x), String(from.y), 'click', '1'], display)
  await run('xdotool', ['keydown', 'shift'], display)
  await run('xdotool', ['mousemove', '--window', windowId, String(to.x), String(to.y), 'click', '1'], display)
  await run('xdotool', ['keyup', 'shift'], display)
  // Not --clearmodifiers: it would press Shift again after the copy, should
  // the server still see it held, and the next click would extend.
  await run('xdotool', ['key', 'ctrl+c'], display)
  return run('python3', ['-c', kClipboardText], display)
}

// Clicks the window at (`x`, `y`) of it.
export async function clickWindow(display, windowId, x, y) {
  await run('xdotool', ['mousemove', '--window', windowId, String(x), String(y), 'click', '1'], display)
}

// Drops `files` on the X window named `windowName` by the X drag-and-drop
// protocol, as a file manager does.
export async function dropFiles(app, windowName, ...files) {
  const windows = await waitForWindows(app.display, (w) => w.filter((x) => x.name === windowName).length === 1)
  const { id } = windows.find((w) => w.name === windowName)
  return new Promise((resolve) => {
    execFile(
      process.env.NIMBREL_XDND_DROP,
      [id, ...files],
      { env: { ...process.env, DISPLAY: app.display } },
      (error, _stdout, stderr) => resolve({ code: error ? error.code : 0, stderr }),
    )
  })
}

// Selects the text of `locator` as a user does, dragging the mouse from
// before its first character to after its last, and right-clicks on it.
// Answers the in-page copy menu's locator (count 0 when none opened).
export async function selectAndRightClick(page, locator) {
  await locator.scrollIntoViewIfNeeded()
  // A drag that starts on selected text would drag that text instead.
  await page.evaluate(() => document.getSelection().removeAllRanges())
  const { start, end } = await locator.evaluate((element) => {
    const range = document.createRange()
    range.selectNodeContents(element)
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0)
    const first = rects[0]
    const last = rects.at(-1)
    return {
      start: { x: first.left + 1, y: first.top + first.height / 2 },
      end: { x: last.right - 1, y: last.top + last.height / 2 },
    }
  })
  await page.mouse.move(start.x, start.y)
  await page.mouse.down()
  await page.mouse.move(end.x, end.y, { steps: 8 })
  await page.mouse.up()
  await page.mouse.click(start.x + 4, start.y, { button: 'right' })
  const menu = page.getByRole('menu', { name: 'Selected text' })
  await menu.waitFor({ timeout: 2000 }).catch(() => {})
  return menu
}

// The text that "Copy" of the in-page menu puts on the clipboard after
// `locator`'s text was selected and right-clicked; null when no menu opened.
export async function copyThroughMenu(page, locator) {
  await page.evaluate(() => window.__NIMBREL__.clipboard.writeText(''))
  const menu = await selectAndRightClick(page, locator)
  if ((await menu.count()) === 0) return null
  await menu.getByRole('menuitem', { name: /^Copy/ }).click()
  await menu.waitFor({ state: 'detached' })
  return page.evaluate(() => window.__NIMBREL__.clipboard.readText())
}
