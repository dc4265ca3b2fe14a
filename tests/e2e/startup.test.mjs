// How the application ends when it cannot start.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createServer } from 'node:net'
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, test } from 'node:test'
import {
  clickWindow,
  copyLabelRange,
  copyLabelText,
  dataDirOf,
  eventually,
  homeEnv,
  launchApp,
  makeHome,
  nimbrelCmd,
  pageReady,
  pressCloseButton,
  startDisplay,
  waitForSettledWindow,
  windowPixels,
  windowScreenshot,
} from './harness.mjs'

const kArtifacts = process.env.NIMBREL_E2E_ARTIFACTS ?? join(process.cwd(), 'artifacts')

// Starts the application; `exited` resolves with {code, stderr}.
function start(env, home) {
  const child = spawn(process.env.NIMBREL_APP, [], { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] })
  let stderr = ''
  child.stderr.on('data', (chunk) => (stderr += chunk))
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve({ code, stderr })))
  return { child, exited }
}

function run(env, home) {
  return start(env, home).exited
}

// The environment of a start in `home`, on `display` or on none.
function startEnv(home, display) {
  const env = { ...process.env, ...homeEnv(home), QT_QPA_PLATFORM: 'xcb' }
  delete env.WAYLAND_DISPLAY
  delete env.DBUS_SESSION_BUS_ADDRESS
  if (display) env.DISPLAY = display
  else delete env.DISPLAY
  return env
}

test('start-up failures end the process with their exit codes and one message line', async () => {
  const cases = [
    {
      name: 'a damaged settings.json',
      settings: '{ "http_port": ',
      code: 1,
      message: /^Failed to initialize user settings: Parse Error: Failed to parse settings\.json: .+$/m,
    },
    {
      name: 'no display to show windows on',
      code: 101,
      message: /^error while running nimbrel application: .+$/m,
    },
  ]
  for (const c of cases) {
    const home = await mkdtemp(join(tmpdir(), 'nimbrel-start-'))
    try {
      const dataDir = join(home, 'data', 'Tarnwick', 'Nimbrel')
      if (c.settings !== undefined) {
        await mkdir(dataDir, { recursive: true })
        await writeFile(join(dataDir, 'settings.json'), c.settings)
      }
      const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), QT_QPA_PLATFORM: 'xcb' }
      delete env.WAYLAND_DISPLAY
      // The settings failure comes before any window: no display is needed.
      delete env.DISPLAY
      const { code, stderr } = await run(env, home)
      assert.equal(code, c.code, `${c.name}: ${stderr}`)
      assert.match(stderr, c.message, c.name)
      if (c.settings !== undefined) {
        assert.equal(await readFile(join(dataDir, 'settings.json'), 'utf8'), c.settings, 'left as it was')
      }
    } finally {
      await rm(home, { recursive: true, force: true })
    }
  }
})

// Each of the files that start-up loads, damaged after a first start made it,
// with the line of its failure and what the window says a fresh start brings.
// An empty nimbrel.db is no damage: SQLite takes it for a new database.
const kConfigLine = /^Failed to initialize config: .+$/m
const kDatabaseLine = /^Failed to initialize database manager: Internal Error: Migration failed: .+$/m
const kSettingsLine = /^Failed to initialize user settings: Parse Error: Failed to parse settings\.json: .+$/m
const kDamagedFiles = [
  { file: 'config.toml', damage: 'empty', line: kConfigLine, fresh: 'the default configuration.' },
  { file: 'config.toml', damage: 'cut', line: kConfigLine, fresh: 'the default configuration.' },
  {
    file: 'nimbrel.db',
    damage: 'cut',
    line: kDatabaseLine,
    fresh: "an empty library; the books' EPUB files on disk are not touched.",
  },
  { file: 'settings.json', damage: 'empty', line: kSettingsLine, fresh: 'the default settings.' },
  { file: 'settings.json', damage: 'cut', line: kSettingsLine, fresh: 'the default settings.' },
]

// The data folder of a first start, made once and copied into each home.
let firstStart
let firstStartHome
after(() => firstStartHome && rm(firstStartHome, { recursive: true, force: true }))
async function firstStartDataDir() {
  firstStart ??= (async () => {
    const home = await makeHome()
    firstStartHome = home
    const made = await nimbrelCmd(home, 'health_check')
    assert.equal(made.code, 0, made.stderr)
    return dataDirOf(home)
  })()
  return firstStart
}

// A home whose `file` is damaged; answers the file's path and its bytes.
async function homeWithDamaged({ file, damage }) {
  const home = await makeHome()
  await cp(await firstStartDataDir(), dataDirOf(home), { recursive: true })
  const path = join(dataDirOf(home), file)
  const whole = await readFile(path)
  const bytes = damage === 'empty' ? Buffer.alloc(0) : whole.subarray(0, Math.floor(whole.length / 2))
  await writeFile(path, bytes)
  return { home, path, bytes }
}

// One damaged file on a screen of its own: the box, its text, its closing.
async function startWithDamaged(c) {
  const name = `${c.damage} ${c.file}`
  const { home, path, bytes } = await homeWithDamaged(c)
  const screen = await startDisplay()
  const app = start(startEnv(home, screen.display), home)
  try {
    const box = await waitForSettledWindow(screen.display, 'Nimbrel cannot start')
    await windowScreenshot(screen.display, box, join(kArtifacts, `startup-failure-${c.damage}-${c.file}.png`))
    const text = await copyLabelText(screen.display, box.id, Math.round(box.width * 0.6), 30)
    const lines = text.split('\n')
    assert.match(lines[0], new RegExp(`^Nimbrel cannot start: its [a-z ]+ ${c.file.replace('.', '\\.')} could not be`), name)
    assert.match(text, c.line, name)
    assert.ok(lines.includes(`The file is ${path}.`), `${name}: ${text}`)
    assert.ok(
      text.includes(`Move it to another folder, or delete it, and start Nimbrel again: it then starts with ${c.fresh}`),
      `${name}: ${text}`,
    )
    // The box waits for the user: the process does not end before it is closed.
    assert.equal(app.child.exitCode, null, name)
    await pressCloseButton(screen.display, box.id)
    const { code, stderr } = await app.exited
    assert.equal(code, 1, `${name}: ${stderr}`)
    assert.match(stderr, c.line, name)
    assert.deepEqual(await readFile(path), bytes, `${name}: left byte for byte as it was`)
  } finally {
    app.child.kill('SIGKILL')
    await screen.stop()
    await rm(home, { recursive: true, force: true })
  }
}

test('a damaged file stops the start with a message window that names it', async () => {
  await mkdir(kArtifacts, { recursive: true })
  // Each file once; the other kind of damage is seen without a display below.
  const once = kDamagedFiles.filter((c, i) => kDamagedFiles.findIndex((d) => d.file === c.file) === i)
  await Promise.all(once.map(startWithDamaged))
})

test('with no display a damaged file ends the start at once with exit code 1 and its line', async () => {
  for (const c of kDamagedFiles) {
    const name = `${c.damage} ${c.file}`
    const { home, path, bytes } = await homeWithDamaged(c)
    try {
      const started = Date.now()
      const { code, stderr } = await run(startEnv(home, null), home)
      assert.equal(code, 1, `${name}: ${stderr}`)
      assert.ok(Date.now() - started < 10_000, `${name}: took ${Date.now() - started} ms`)
      // The failure's line is the last one: none of Qt's complaints follows it.
      assert.match(stderr.trimEnd().split('\n').at(-1), c.line, `${name}: ${stderr}`)
      assert.deepEqual(await readFile(path), bytes, `${name}: left byte for byte as it was`)
    } finally {
      await rm(home, { recursive: true, force: true })
    }
  }
})

// The lines of text in a window's pixels right of `fromX`: {top, bottom,
// left, right} of each run of rows that hold dark pixels, top to bottom.
function textLines({ width, height, rgb }, fromX) {
  const dark = (x, y) => rgb(x, y).every((c) => c < 110)
  const lines = []
  let line = null
  for (let y = 0; y < height; y++) {
    let left = -1
    let right = -1
    for (let x = fromX; x < width; x++) {
      if (!dark(x, y)) continue
      if (left < 0) left = x
      right = x
    }
    if (left < 0) {
      if (line) lines.push(line)
      line = null
    } else if (line) {
      line.bottom = y
      line.left = Math.min(line.left, left)
      line.right = Math.max(line.right, right)
    } else {
      line = { top: y, bottom: y, left, right }
    }
  }
  if (line) lines.push(line)
  return lines
}

// A settings file damaged after a 60,000-character author was saved in it:
// on a 1024 x 768 screen the whole box, the line with the file's path and
// the OK button are on the screen, the box quotes 200 characters of the
// value, and standard error has the whole line.
test('the message window of a damaged file with a long value fits a small screen', async () => {
  await mkdir(kArtifacts, { recursive: true })
  const home = await makeHome()
  await cp(await firstStartDataDir(), dataDirOf(home), { recursive: true })
  const path = join(dataDirOf(home), 'settings.json')
  const settings = JSON.parse(await readFile(path, 'utf8'))
  settings.default_author = 'a'.repeat(60_000)
  const whole = JSON.stringify(settings, null, 2)
  await writeFile(path, whole.slice(0, Math.floor(whole.length / 2)))
  const screen = await startDisplay({ size: '1024x768' })
  const app = start(startEnv(home, screen.display), home)
  try {
    const box = await waitForSettledWindow(screen.display, 'Nimbrel cannot start')
    await windowScreenshot(screen.display, box, join(kArtifacts, 'startup-failure-long-value.png'))
    // Read before any text is selected, which draws it light on dark.
    const pixels = await windowPixels(screen.display, box)
    const inside = (x, y) => x >= 0 && y >= 0 && x < 1024 && y < 768
    assert.ok(inside(box.x, box.y) && inside(box.x + box.width - 1, box.y + box.height - 1), JSON.stringify(box))

    // The long run of the value is given places to wrap (zero-width spaces).
    const text = (await copyLabelText(screen.display, box.id, Math.round(box.width * 0.6), 30)).replaceAll('\u200b', '')
    assert.match(text, kSettingsLine)
    assert.ok(text.includes(`'"${'a'.repeat(199)}…'`), text.slice(0, 600))
    assert.ok(!text.includes('a'.repeat(200)), 'more than 200 characters of the value')

    // The icon takes the box's left (to x 50 or so); the label's lines and the
    // button's text lie right of it. The last line is the button's "OK".
    const lines = textLines(pixels, 56)
    assert.ok(lines.length > 3, JSON.stringify(lines))
    const button = lines.at(-1)
    let pathLine = null
    const copies = []
    for (const line of lines.slice(0, -1)) {
      const middle = Math.round((line.top + line.bottom) / 2)
      const copied = await copyLabelRange(
        screen.display,
        box.id,
        // In the first glyph's left half and the last one's right half: the
        // label's edges are that close to its text.
        { x: line.left + 1, y: middle },
        { x: line.right - 1, y: middle },
      )
      copies.push(copied)
      // The last glyph, the full stop, is too narrow to be sure of.
      if (copied.replace(/\.$/, '') === `The file is ${path}`) pathLine = line
    }
    assert.ok(pathLine, `no line reads "The file is ${path}.": ${JSON.stringify(copies)}`)
    // The value wraps inside the box: no line runs to its edge, and the end
    // of the quote is on a line of its own on the screen.
    for (const line of lines) assert.ok(line.right < box.width - 8, `a line runs out of the box: ${JSON.stringify(line)}`)
    assert.ok(
      // (the quote mark after it is too narrow a glyph to be sure of)
      copies.some((copied) => /a…'?$/.test(copied.replaceAll('\u200b', ''))),
      `the quote's end is not shown: ${JSON.stringify(copies)}`,
    )
    for (const [what, r] of [
      ['the path', pathLine],
      ['the OK button', button],
    ]) {
      assert.ok(
        inside(box.x + r.left, box.y + r.top) && inside(box.x + r.right, box.y + r.bottom),
        `${what}: ${JSON.stringify(r)} in ${JSON.stringify(box)}`,
      )
    }
    assert.equal(app.child.exitCode, null)
    // A click on the button closes the box and ends the start.
    await clickWindow(
      screen.display,
      box.id,
      Math.round((button.left + button.right) / 2),
      Math.round((button.top + button.bottom) / 2),
    )
    const { code, stderr } = await app.exited
    assert.equal(code, 1, stderr)
    assert.match(stderr, kSettingsLine)
    assert.ok(stderr.includes('a'.repeat(30_000)), 'the standard-error line was cut')
  } finally {
    app.child.kill('SIGKILL')
    await screen.stop()
    await rm(home, { recursive: true, force: true })
  }
})

// A proxy named for every scheme that counts the connections made to it and
// drops each: whatever the back end would send, it sees first, with no name
// to look up.
async function countingProxy() {
  const proxy = { connections: 0 }
  const server = createServer((socket) => {
    proxy.connections += 1
    socket.destroy()
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const url = `http://127.0.0.1:${server.address().port}`
  proxy.env = { http_proxy: url, https_proxy: url, HTTPS_PROXY: url, ALL_PROXY: url }
  proxy.close = () => new Promise((resolve) => server.close(resolve))
  return proxy
}

test('the first start with the default configuration asks no service and logs no error', async () => {
  const proxy = await countingProxy()
  const app = await launchApp({ env: proxy.env })
  try {
    const main = await app.page('main')
    await pageReady(main)
    // The main window's update check has run: after it, nothing more is asked.
    await eventually(async () => (await app.logText()).includes('no update feed is configured'), true, 10_000)
    await new Promise((r) => setTimeout(r, 1500))
    const log = await app.logText()
    assert.match(log, /\[info\] Updater not available: no update feed is configured/)
    assert.doesNotMatch(log, /\[error\]/, log)
    assert.equal(proxy.connections, 0, 'a request left for a service the configuration does not name')
    assert.equal(await main.locator('.app-notice').count(), 0)
    assert.equal(await main.evaluate(() => window.__NIMBREL__.core.invoke('get_latest_app_notification')), null)
    assert.equal(proxy.connections, 0)
    // The first start's own lines stay.
    assert.match(app.output(), /✅ Default config file generated successfully/)
  } finally {
    await app.close()
    await proxy.close()
  }
})
