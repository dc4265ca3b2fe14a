// The records of the command results, as the pages read them (camelCase).

export interface ConversionResult {
  success: boolean
  message: string
  filePath?: string
  filename?: string
}

export interface PublicUserSettings {
  httpPort: number
  defaultAuthor: string
  outputFormat: string
  kindleEmail?: string
  senderEmail?: string
  autoSendToKindle: boolean
  outputDirectory?: string
  openFolderAfterConversion: boolean
  keepTempFiles: boolean
  networkTimeout: number
  enableImageOptimization: boolean
  enableDebugMode: boolean
}

export interface MistralKeyStatus {
  configured: boolean
  hint?: string
}

export interface AppNotification {
  version: number
  title: string
  bodyHtml: string
  readCount: number
  createdAt: string
}

export interface UpdateCheckResult {
  success: boolean
  message: string
  available: boolean
  required: boolean
  version?: string
  body?: string
  date?: string
  manualDownloadUrl?: string
}

export interface UpdateInstallResult {
  success: boolean
  message: string
}

export interface DownloadProgress {
  phase: 'downloading' | 'installing'
  downloaded: number
  total?: number
  percent?: number
}

export interface ConversionHistoryRecord {
  id: string
  title: string
  conversionType: string
  sourceDraftId?: string
  filePath?: string
  filename?: string
  createdAt: number
  completedAt?: number
  status: string
  errorMessage?: string
}

export interface EbookLibraryRecord {
  id: string
  title: string
  originalFormat: string
  filePath: string
  filename: string
  fileSize?: number
  createdAt: number
  lastAccessed?: number
  tags: string[]
  notes?: string
  isFavorite: boolean
  conversionHistoryId?: string
}

export interface PdfHistoryItem {
  id: string
  sessionId?: string
  title: string
  createdAt: number
  generated: boolean
  filePath?: string
  filename?: string
  fileSize?: number
  [key: string]: unknown
}

export interface PdfRequest {
  pdfPath: string
  ebookTitle: string
  ebookAuthor?: string
  startPage: number
  endPage: number
  renderFormulas: boolean
  formulas?: unknown
}

// Preview sessions. A summary or a search hit exists only as a command result.
export type PreviewSessionStatus = 'preparing' | 'ready' | 'finalizing' | 'exported' | 'corrupt'

// One contents entry, pointing at one block of one page.
export interface PreviewChapter {
  blockOrder: number
  id: string
  pageIndex: number
  blockId: string
  title: string
  level: number
}

export interface PreviewStyleOptions {
  fontFamily: string
  fontSize: number
  lineHeight: number
}

export interface PreviewSessionSummary {
  sessionId: string
  historyId: string
  title: string
  author?: string
  pageCount: number
  firstSourcePage: number
  updatedAt: number
  status: PreviewSessionStatus
  chapters: PreviewChapter[]
  style: PreviewStyleOptions
  coverDataUrl?: string
  coverDefaultDirectory?: string
}

export interface PreviewBlock {
  id: string
  order: number
  kind: string
  previewHtml: string
  exportHtml: string
  plainText: string
  headingLevel?: number
}

export interface PreviewPage {
  pageIndex: number
  sourcePageNumber: number
  excluded: boolean
  blocks: PreviewBlock[]
}

export interface PreviewSearchMatch {
  pageIndex: number
  sourcePageNumber: number
  blockId: string
  blockOrder: number
  line: string
  matchStart: number
  matchLength: number
}

export interface SavePreviewPageRequest {
  sessionId: string
  page: PreviewPage
}

// Absent optional values are sent as null.
export interface UpdatePreviewSettingsRequest {
  sessionId: string
  title: string
  author?: string
  chapters: PreviewChapter[]
  style: PreviewStyleOptions
  coverPath?: string
  removeCover: boolean
}

export interface FinalizePreviewRequest {
  sessionId: string
}
