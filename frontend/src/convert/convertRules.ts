// The Convert page's rules that need no window: what it shows for a size,
// a stage and a failure, which files and ranges it accepts, and how it reads
// the formula renderer's progress. Imports nothing, so tests load it alone.

export const kManagedSizeLimit = 250 * 1024 * 1024

const kSizeUnits = ['Bytes', 'KB', 'MB', 'GB']

// 1536 -> "1.5 KB": two decimals at most, trailing zeros dropped.
export function formatFileSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 Bytes'
  const power = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), kSizeUnits.length - 1)
  const scaled = Math.round((bytes / 1024 ** power) * 100) / 100
  return `${scaled} ${kSizeUnits[power]}`
}

const kStageLabels: Record<string, string> = {
  uploading: 'Uploading PDF...',
  reading: 'Reading PDF...',
  converting_formulas: 'Rendering formulas...',
  building: 'Building EPUB...',
  preparing_preview: 'Preparing preview...',
}

export function stageLabel(stage: string): string {
  return Object.prototype.hasOwnProperty.call(kStageLabels, stage) ? kStageLabels[stage] : 'Processing PDF...'
}

// Once the upload is done the job can no longer be withdrawn cleanly.
export function cancelOffered(stage: string): boolean {
  return stage === '' || stage === 'uploading'
}

export function rangeValid(start: unknown, end: unknown, pageCount: number): boolean {
  return (
    Number.isInteger(start) &&
    Number.isInteger(end) &&
    (start as number) >= 1 &&
    (end as number) >= (start as number) &&
    (end as number) <= pageCount
  )
}

// "mm:ss"; minutes keep counting past 59.
export function formatElapsed(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds))
  const pad = (n: number) => String(n).padStart(2, '0')
  return `${pad(Math.floor(whole / 60))}:${pad(whole % 60)}`
}

export function isPdfPath(path: string): boolean {
  return path.toLowerCase().endsWith('.pdf')
}

// The last segment after "/" or "\", as the system gave the path.
export function displayName(path: string): string {
  const name = path.split(/[\\/]/).pop() ?? ''
  return name === '' ? 'unknown.pdf' : name
}

export function titleFromName(name: string): string {
  return name.replace(/\.pdf$/i, '')
}

// The code of an "OCR failed ({code}): {message}" text, else undefined.
export function ocrErrorCode(text: string): string | undefined {
  const prefix = 'OCR failed ('
  if (!text.startsWith(prefix)) return undefined
  const close = text.indexOf(')', prefix.length)
  if (close < 0 || text.slice(close, close + 2) !== '):') return undefined
  return text.slice(prefix.length, close)
}

export function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    return (error as { message: string }).message
  return String(error)
}

export interface FormulaProgress {
  state: string
  current: number
  total: number
  error?: string
}

export const idleFormulaProgress = (): FormulaProgress => ({ state: 'idle', current: 0, total: 0 })

// The payload as an object or as its JSON text; undefined when it carries no
// state or the text does not parse.
export function readFormulaProgress(payload: unknown): FormulaProgress | undefined {
  let value = payload
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value)
    } catch {
      return undefined
    }
  }
  if (!value || typeof value !== 'object') return undefined
  const record = value as Record<string, unknown>
  if (typeof record.state !== 'string' || record.state === '') return undefined
  const count = (n: unknown) => (typeof n === 'number' && Number.isFinite(n) ? n : 0)
  const progress: FormulaProgress = {
    state: record.state,
    current: count(record.current),
    total: count(record.total),
  }
  if (typeof record.error === 'string') progress.error = record.error
  else if (record.error !== undefined && record.error !== null) progress.error = JSON.stringify(record.error)
  return progress
}

// The stage a change of the renderer's state implies, if any.
export function stageForFormulaState(previous: string, next: string): string | undefined {
  if (previous === next) return undefined
  if (next === 'start' || next === 'update') return 'converting_formulas'
  if (next === 'done') return 'building'
  return undefined
}

export interface StartInput {
  hasFile: boolean
  path: string
  title: string
  start: unknown
  end: unknown
  pageCount: number
}

// Why a conversion cannot start, as the toast says it; undefined when it can.
export function startProblem(input: StartInput): string | undefined {
  const { start, end, pageCount } = input
  if (!input.hasFile || input.title.trim() === '' || input.path === '') return 'Please select a PDF file'
  if (!rangeValid(start, end, pageCount)) return 'Select a valid range of whole PDF pages'
  // Unreachable after the range check today; kept so a looser range rule
  // still names the bad end.
  const s = start as number
  const e = end as number
  if (s < 1 || s > pageCount) return `Start page must be between 1 and ${pageCount}`
  if (e < s || e > pageCount) return `End page must be between ${s} and ${pageCount}`
  return undefined
}
