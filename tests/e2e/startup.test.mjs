// How the application ends when it cannot start.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { cp, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, test } from 'node:test'
import {
  copyLabelText,
  dataDirOf,
  homeEnv,
  makeHome,
  nimbrelCmd,
  pressCloseButton,
  startDisplay,
  waitForWindows,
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
    const windows = await waitForWindows(screen.display, (w) => w.some((x) => x.name === 'Nimbrel cannot start'))
    const box = windows.find((x) => x.name === 'Nimbrel cannot start')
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
