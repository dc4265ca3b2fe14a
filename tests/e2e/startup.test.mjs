// How the application ends when it cannot start.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { test } from 'node:test'

function run(env, home) {
  return new Promise((resolve) => {
    const child = spawn(process.env.NIMBREL_APP, [], { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] })
    let stderr = ''
    child.stderr.on('data', (chunk) => (stderr += chunk))
    child.on('exit', (code) => resolve({ code, stderr }))
  })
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
