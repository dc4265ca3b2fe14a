// The update dialog's rules, apart from its look: when a check shows the
// dialog, what the buttons do, and the progress texts. The clock, the
// storage and every outside call come in as dependencies, so the rules run
// the same in the page and in the tests.
import type { DownloadProgress, UpdateCheckResult, UpdateInstallResult } from '../api/types'

export const kSkippedVersionKey = 'nimbrel_skipped_version'
export const kRemindLaterMillis = 6 * 60 * 60 * 1000
const kCheckFailurePrefix = 'Failed to check for updates: '
// The back end's answer when this build names no update feed: not a fault,
// so an automatic check notes it below the error level.
export const kNoFeedMessage = 'Updater not available: no update feed is configured'

export type UpdateKind = 'optional' | 'required'

export interface UpdateState {
  dialogOpen: boolean
  offered: UpdateCheckResult | null
  kind: UpdateKind
  installedVersion: string
  checking: boolean
  installing: boolean
  dismissed: boolean
  errorText: string
  // Before this time (ms since the epoch) automatic checks keep an optional update quiet.
  remindAfter: number
  phase: DownloadProgress['phase']
  downloaded: number
  total: number | null
  percent: number | null
}

export function initialUpdateState(): UpdateState {
  return {
    dialogOpen: false,
    offered: null,
    kind: 'optional',
    installedVersion: '',
    checking: false,
    installing: false,
    dismissed: false,
    errorText: '',
    remindAfter: 0,
    phase: 'downloading',
    downloaded: 0,
    total: null,
    percent: null,
  }
}

export interface UpdateStorage {
  getItem(key: string): string | null
  setItem(key: string, value: string): void
  removeItem(key: string): void
}

export interface UpdateDependencies {
  checkForUpdates(): Promise<UpdateCheckResult>
  installUpdate(): Promise<UpdateInstallResult | null | undefined>
  getAppVersion(): Promise<string>
  openUrl(url: string): Promise<void>
  // The native box that says nothing newer is offered.
  showLatest(): Promise<void>
  // An error toast.
  showError(text: string): void
  // The developer console, at error and at info level.
  logError(...values: unknown[]): void
  logInfo(...values: unknown[]): void
  now(): number
  storage: UpdateStorage
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message
  return typeof error === 'string' ? error : String(error)
}

// The toast of a failed manual check. The back end's own text may already
// begin with the same words; they are shown once.
export function checkFailureToast(text: string): string {
  return text.startsWith(kCheckFailurePrefix) ? text : kCheckFailurePrefix + text
}

export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`
  const units = ['KB', 'MB', 'GB']
  let value = bytes / 1024
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit += 1
  }
  return `${value.toFixed(value >= 10 || unit === 0 ? 0 : 1)} ${units[unit]}`
}

export function progressLabel(state: UpdateState): string {
  return state.phase === 'installing' ? 'Installing update' : 'Downloading update'
}

export function progressText(state: UpdateState): string {
  if (state.phase === 'installing') return 'Finishing…'
  if (state.percent !== null) {
    const sizes =
      state.total !== null ? ` · ${formatBytes(state.downloaded)} / ${formatBytes(state.total)}` : ''
    return `${state.percent}%${sizes}`
  }
  return state.downloaded > 0 ? formatBytes(state.downloaded) : 'Starting…'
}

// The bar's value, or null while it moves without one.
export function progressValue(state: UpdateState): number | null {
  if (state.phase === 'installing') return 100
  return state.percent
}

export function primaryLabel(state: UpdateState): string {
  if (state.installing) return state.phase === 'installing' ? 'Installing…' : 'Downloading…'
  return state.offered?.manualDownloadUrl ? 'Download update' : 'Update now'
}

export function dialogVisible(state: UpdateState): boolean {
  return state.dialogOpen && !state.dismissed
}

function resetProgress(state: UpdateState) {
  state.phase = 'downloading'
  state.downloaded = 0
  state.total = null
  state.percent = null
}

export function createUpdateChecker(state: UpdateState, deps: UpdateDependencies) {
  async function check(manual: boolean): Promise<void> {
    if (state.checking || state.installing) return
    state.checking = true
    try {
      if (!state.installedVersion) state.installedVersion = await deps.getAppVersion()
      const result = await deps.checkForUpdates()
      if (!result.success) throw new Error(result.message)
      if (!result.available || !result.version) {
        state.dialogOpen = false
        state.offered = null
        if (manual) await deps.showLatest()
        return
      }
      const kind: UpdateKind = result.required ? 'required' : 'optional'
      if (manual) {
        deps.storage.removeItem(kSkippedVersionKey)
      } else if (kind === 'optional') {
        if (deps.now() < state.remindAfter) return
        if (deps.storage.getItem(kSkippedVersionKey) === result.version) return
      }
      state.offered = result
      state.kind = kind
      state.dialogOpen = true
      state.dismissed = false
      state.errorText = ''
    } catch (error) {
      const text = errorText(error)
      if (manual) deps.showError(checkFailureToast(text))
      else if (text === kNoFeedMessage) deps.logInfo('Update check skipped:', text)
      else deps.logError('Update check failed:', text)
    } finally {
      state.checking = false
    }
  }

  async function install(): Promise<void> {
    if (state.installing) return
    state.installing = true
    state.errorText = ''
    resetProgress(state)
    try {
      const result = await deps.installUpdate()
      // A successful installation ends the process; nothing comes back.
      if (result && !result.success) state.errorText = result.message
    } catch (error) {
      state.errorText = errorText(error)
    } finally {
      state.installing = false
      resetProgress(state)
    }
  }

  async function primary(): Promise<void> {
    const url = state.offered?.manualDownloadUrl
    if (!url) return install()
    state.errorText = ''
    try {
      await deps.openUrl(url)
    } catch (error) {
      state.errorText = errorText(error)
    }
  }

  function canPostpone(): boolean {
    return state.kind !== 'required' && !state.installing
  }

  function remindLater() {
    if (!canPostpone()) return
    state.remindAfter = deps.now() + kRemindLaterMillis
    state.dismissed = true
  }

  function skipVersion() {
    if (!canPostpone() || !state.offered?.version) return
    deps.storage.setItem(kSkippedVersionKey, state.offered.version)
    state.dismissed = true
  }

  function applyProgress(progress: DownloadProgress) {
    if (!state.installing) return
    state.phase = progress.phase
    state.downloaded = progress.downloaded
    state.total = progress.total ?? null
    state.percent = progress.percent ?? null
  }

  return { check, install, primary, remindLater, skipVersion, applyProgress }
}
