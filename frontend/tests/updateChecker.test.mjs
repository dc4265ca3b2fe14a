// The update dialog's rules, run on the TypeScript source with a fake clock,
// storage and back end.
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { test } from 'node:test'
import ts from 'typescript'

const source = await readFile(new URL('../src/components/updateChecker.ts', import.meta.url), 'utf8')
const { outputText } = ts.transpileModule(source, {
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2021 },
})
const rules = await import(`data:text/javascript,${encodeURIComponent(outputText)}`)
const { createUpdateChecker, initialUpdateState, kSkippedVersionKey } = rules

const latest = { success: true, message: "You're using the latest version", available: false, required: false }
const offer = (version, required = false, extra = {}) => ({
  success: true,
  message: 'Update available',
  available: true,
  required,
  version,
  ...extra,
})

// A checker over fakes; `answers` are what check_for_updates returns in turn
// (an Error is thrown instead).
function harness({ answers = [], install = async () => undefined } = {}) {
  const calls = { latest: 0, toasts: [], console: [], info: [], opened: [], installs: 0, versionReads: 0 }
  const stored = new Map()
  const clock = { now: 1_000_000 }
  const state = initialUpdateState()
  const queue = [...answers]
  const checker = createUpdateChecker(state, {
    checkForUpdates: async () => {
      const next = queue.shift()
      if (next instanceof Error) throw next
      return next
    },
    installUpdate: async () => {
      calls.installs += 1
      return install(state)
    },
    getAppVersion: async () => {
      calls.versionReads += 1
      return '1.0.0'
    },
    openUrl: async (url) => {
      calls.opened.push(url)
      if (url.includes('broken')) throw new Error('no browser')
    },
    showLatest: async () => {
      calls.latest += 1
    },
    showError: (text) => calls.toasts.push(text),
    logError: (...values) => calls.console.push(values.join(' ')),
    logInfo: (...values) => calls.info.push(values.join(' ')),
    now: () => clock.now,
    storage: {
      getItem: (k) => (stored.has(k) ? stored.get(k) : null),
      setItem: (k, v) => stored.set(k, v),
      removeItem: (k) => stored.delete(k),
    },
  })
  const shown = () => rules.dialogVisible(state)
  return { state, checker, calls, stored, clock, shown, queue }
}

test('byte sizes and progress texts', () => {
  const sizes = [
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [10 * 1024 * 1024, '10 MB'],
    [10 * 1024 * 1024 - 1, '10.0 MB'],
    [5_452_595, '5.2 MB'],
    [1024 ** 3 * 3.25, '3.3 GB'],
    [1024 ** 4 * 2, '2048 GB'],
  ]
  for (const [bytes, text] of sizes) assert.equal(rules.formatBytes(bytes), text, String(bytes))

  const base = { ...initialUpdateState(), installing: true }
  const rows = [
    [{ percent: 42, downloaded: 5_452_595, total: 12_982_272 }, '42% · 5.2 MB / 12 MB', 42, 'Downloading…'],
    [{ percent: 7, downloaded: 70, total: null }, '7%', 7, 'Downloading…'],
    [{ percent: null, downloaded: 0 }, 'Starting…', null, 'Downloading…'],
    [{ percent: null, downloaded: 2048 }, '2 KB', null, 'Downloading…'],
    [{ phase: 'installing', percent: 100, downloaded: 10, total: 10 }, 'Finishing…', 100, 'Installing…'],
  ]
  for (const [change, text, bar, primary] of rows) {
    const state = { ...base, ...change }
    assert.equal(rules.progressText(state), text, JSON.stringify(change))
    assert.equal(rules.progressValue(state), bar, JSON.stringify(change))
    assert.equal(rules.primaryLabel(state), primary, JSON.stringify(change))
  }
  assert.equal(rules.progressLabel({ ...base, phase: 'installing' }), 'Installing update')
  assert.equal(rules.progressLabel(base), 'Downloading update')
  assert.equal(rules.primaryLabel(initialUpdateState()), 'Update now')
  assert.equal(
    rules.primaryLabel({ ...initialUpdateState(), offered: offer('2.0.0', false, { manualDownloadUrl: 'https://x' }) }),
    'Download update',
  )
})

test('nothing newer: a manual check says so, an automatic one stays quiet', async () => {
  const h = harness({ answers: [offer('1.0.1'), latest, latest] })
  await h.checker.check(false)
  assert.equal(h.shown(), true)
  await h.checker.check(false)
  assert.equal(h.shown(), false)
  assert.equal(h.state.offered, null)
  assert.equal(h.calls.latest, 0)
  await h.checker.check(true)
  assert.equal(h.calls.latest, 1)
  assert.equal(h.calls.versionReads, 1, 'the installed version is read once')
  assert.equal(h.state.installedVersion, '1.0.0')
  assert.equal(h.state.checking, false)
})

test('skip and remind later quiet automatic checks of an optional update only', async () => {
  const h = harness()
  const check = async (answer, manual = false) => {
    h.queue.push(answer)
    await h.checker.check(manual)
    return h.shown()
  }
  assert.equal(await check(offer('1.0.1')), true)
  h.checker.skipVersion()
  assert.equal(h.stored.get(kSkippedVersionKey), '1.0.1')
  assert.equal(h.shown(), false)
  assert.equal(await check(offer('1.0.1')), false, 'the skipped version stays quiet')
  assert.equal(await check(offer('1.0.2')), true, 'a newer one shows')
  assert.equal(await check(offer('1.0.1'), true), true, 'a manual check shows the skipped one')
  assert.equal(h.stored.has(kSkippedVersionKey), false, '... and forgets the skip')

  h.checker.remindLater()
  assert.equal(h.shown(), false)
  h.clock.now += rules.kRemindLaterMillis - 1
  assert.equal(await check(offer('1.0.2')), false, 'within six hours')
  assert.equal(await check(offer('1.0.2', true)), true, 'a required update shows at once')
  h.checker.remindLater()
  h.checker.skipVersion()
  assert.equal(h.shown(), true, 'a required update cannot be put off')
  assert.equal(h.stored.has(kSkippedVersionKey), false)
  h.clock.now += 1
  assert.equal(await check(offer('1.0.2')), true, 'after six hours')
  assert.equal(h.state.kind, 'optional')
})

test('a failed check: the console for an automatic one, one prefix in the toast for a manual one', async () => {
  const h = harness({
    answers: [
      { success: false, message: 'Failed to check for updates: the update feed cannot be reached', available: false, required: false },
      { success: false, message: 'Updater not available: no update feed is configured', available: false, required: false },
      new Error('boom'),
    ],
  })
  await h.checker.check(true)
  await h.checker.check(true)
  await h.checker.check(false)
  assert.deepEqual(h.calls.toasts, [
    'Failed to check for updates: the update feed cannot be reached',
    'Failed to check for updates: Updater not available: no update feed is configured',
  ])
  assert.deepEqual(h.calls.console, ['Update check failed: boom'])
  assert.equal(h.shown(), false)
})

test('an automatic check without a feed is noted below the error level; a broken feed is an error', async () => {
  const h = harness({
    answers: [
      { success: false, message: rules.kNoFeedMessage, available: false, required: false },
      { success: false, message: 'Updater not available: the update feed must be an https address', available: false, required: false },
      { success: false, message: 'Failed to check for updates: the update feed cannot be reached', available: false, required: false },
    ],
  })
  for (let i = 0; i < 3; i += 1) await h.checker.check(false)
  assert.deepEqual(h.calls.info, ['Update check skipped: Updater not available: no update feed is configured'])
  assert.deepEqual(h.calls.console, [
    'Update check failed: Updater not available: the update feed must be an https address',
    'Update check failed: Failed to check for updates: the update feed cannot be reached',
  ])
  assert.deepEqual(h.calls.toasts, [])
})

test('installing: progress while it runs, the failure text, and no check meanwhile', async () => {
  let during
  const h = harness({
    answers: [offer('1.0.1')],
    install: async (state) => {
      h.checker.applyProgress({ phase: 'downloading', downloaded: 50, total: 100, percent: 50 })
      during = rules.progressText(state)
      await h.checker.check(false)
      await h.checker.install()
      return { success: false, message: 'No updates available to install' }
    },
  })
  await h.checker.check(false)
  h.checker.applyProgress({ phase: 'downloading', downloaded: 9, total: 10, percent: 90 })
  assert.equal(h.state.downloaded, 0, 'an idle instance ignores progress')
  await h.checker.primary()
  assert.equal(during, '50% · 50 B / 100 B')
  assert.equal(h.calls.installs, 1, 'no second installation while one runs')
  assert.equal(h.queue.length, 0)
  assert.equal(h.state.errorText, 'No updates available to install')
  assert.equal(h.state.installing, false)
  assert.deepEqual([h.state.phase, h.state.downloaded, h.state.total, h.state.percent], ['downloading', 0, null, null])
  h.checker.remindLater()
  assert.equal(h.shown(), false, 'postponing works again once it ended')

  const thrown = harness({ answers: [offer('1.0.1')], install: async () => Promise.reject('disk full') })
  await thrown.checker.check(false)
  await thrown.checker.install()
  assert.equal(thrown.state.errorText, 'disk full')
})

test('a manual download address opens in the browser instead of installing', async () => {
  const h = harness({ answers: [offer('1.0.1', false, { manualDownloadUrl: 'https://broken.example/get' })] })
  await h.checker.check(false)
  await h.checker.primary()
  assert.deepEqual(h.calls.opened, ['https://broken.example/get'])
  assert.equal(h.calls.installs, 0)
  assert.equal(h.state.errorText, 'no browser')
})
