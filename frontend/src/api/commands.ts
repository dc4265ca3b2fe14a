// The command layer: one function per back-end command, calling it by name
// with its argument object (top-level keys camelCase, nested records
// snake_case) and returning the result with camelCase fields.
import { invoke } from '../framework/core'
import { toCamel, toSnake } from './case'
import type {
  AppNotification,
  ConversionHistoryRecord,
  ConversionResult,
  EbookLibraryRecord,
  FinalizePreviewRequest,
  MistralKeyStatus,
  PdfHistoryItem,
  PdfRequest,
  PreviewPage,
  PreviewSearchMatch,
  PreviewSessionSummary,
  PublicUserSettings,
  SavePreviewPageRequest,
  UpdateCheckResult,
  UpdateInstallResult,
  UpdatePreviewSettingsRequest,
} from './types'

async function call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return toCamel<T>(await invoke(command, args))
}

const nullable = <T>(value: T | undefined): T | null => (value === undefined ? null : value)

export const commands = {
  // Application shell
  healthCheck: () => call<string>('health_check'),
  getAppVersion: () => call<string>('get_app_version'),
  bringWindowToFront: () => call<string>('bring_window_to_front'),
  bringWindowToFrontAndNavigate: (page: string) =>
    call<string>('bring_window_to_front_and_navigate', { page }),
  revealFileInFolder: (filePath: string) => call<void>('reveal_file_in_folder', { filePath }),
  getUserSettings: () => call<PublicUserSettings>('get_user_settings'),
  saveUserSettings: (settings: PublicUserSettings) =>
    call<string>('save_user_settings', { settings: toSnake(settings) }),
  getDeviceId: () => call<string>('get_device_id'),
  getMistralKeyStatus: () => call<MistralKeyStatus>('get_mistral_key_status'),
  saveMistralApiKey: (apiKey: string) => call<MistralKeyStatus>('save_mistral_api_key', { apiKey }),
  removeMistralApiKey: () => call<MistralKeyStatus>('remove_mistral_api_key'),
  testMistralApiKey: () => call<void>('test_mistral_api_key'),
  // No web site is sent as the empty text, not as null.
  submitContactMessage: (message: string, website?: string) =>
    call<void>('submit_contact_message', { message, website: website ?? '' }),
  getLatestAppNotification: () => call<AppNotification | undefined>('get_latest_app_notification'),
  reportAppNotificationRead: (version: number) =>
    call<void>('report_app_notification_read', { version }),
  checkForUpdates: () => call<UpdateCheckResult>('check_for_updates'),
  installUpdate: () => call<UpdateInstallResult>('install_update'),

  // Library and history
  getConversionStatistics: () => call<[number, number, number]>('get_conversion_statistics'),
  getConversionHistory: (limit?: number) =>
    call<ConversionHistoryRecord[]>('get_conversion_history', { limit: nullable(limit) }),
  getEbooksLibrary: (limit?: number) =>
    call<EbookLibraryRecord[]>('get_ebooks_library', { limit: nullable(limit) }),
  updateEbookFavorite: (ebookId: string, isFavorite: boolean) =>
    call<string>('update_ebook_favorite', { ebookId, isFavorite }),
  updateEbookTags: (ebookId: string, tags: string[]) =>
    call<string>('update_ebook_tags', { ebookId, tags }),
  updateEbookNotes: (ebookId: string, notes?: string) =>
    call<string>('update_ebook_notes', { ebookId, notes: nullable(notes) }),
  updateEbookLastAccessed: (ebookId: string) =>
    call<string>('update_ebook_last_accessed', { ebookId }),
  deleteEbookFromLibrary: (ebookId: string, deleteFile: boolean) =>
    call<string>('delete_ebook_from_library', { ebookId, deleteFile }),
  searchEbooks: (query: string) => call<EbookLibraryRecord[]>('search_ebooks', { query }),
  getPdfHistoryItems: (limit?: number) =>
    call<PdfHistoryItem[]>('get_pdf_history_items', { limit: nullable(limit) }),

  // Conversion
  convertPdfToEpub: (request: PdfRequest) =>
    call<ConversionResult>('convert_pdf_to_epub', { request: toSnake(request) }),
  cancelPdfConversion: () => call<void>('cancel_pdf_conversion'),
  getPdfPageCount: (pdfPath: string) => call<number>('get_pdf_page_count', { pdfPath }),

  // Preview sessions
  preparePdfPreview: (request: PdfRequest) =>
    call<PreviewSessionSummary>('prepare_pdf_preview', { request: toSnake(request) }),
  resumePdfPreviewPreparation: (sessionId: string) =>
    call<PreviewSessionSummary>('resume_pdf_preview_preparation', { sessionId }),
  getPdfPreviewSession: (sessionId: string) =>
    call<PreviewSessionSummary>('get_pdf_preview_session', { sessionId }),
  listPdfPreviewSessions: () => call<PreviewSessionSummary[]>('list_pdf_preview_sessions'),
  getPdfPreviewPage: (sessionId: string, pageIndex: number) =>
    call<PreviewPage>('get_pdf_preview_page', { sessionId, pageIndex }),
  savePdfPreviewPage: (request: SavePreviewPageRequest) =>
    call<void>('save_pdf_preview_page', { request: toSnake(request) }),
  searchPdfPreview: (sessionId: string, query: string) =>
    call<PreviewSearchMatch[]>('search_pdf_preview', { sessionId, query }),
  updatePdfPreviewSettings: (request: UpdatePreviewSettingsRequest) =>
    call<PreviewSessionSummary>('update_pdf_preview_settings', { request: toSnake(request) }),
  savePdfPreviewDraft: (sessionId: string) =>
    call<PreviewSessionSummary>('save_pdf_preview_draft', { sessionId }),
  discardPdfPreviewWorking: (sessionId: string) =>
    call<PreviewSessionSummary>('discard_pdf_preview_working', { sessionId }),
  findPdfPreviewPage: (sessionId: string, sourcePageNumber: number) =>
    call<number>('find_pdf_preview_page', { sessionId, sourcePageNumber }),
  finalizePdfPreview: (request: FinalizePreviewRequest) =>
    call<ConversionResult>('finalize_pdf_preview', { request: toSnake(request) }),
  discardPdfPreview: (sessionId: string) => call<void>('discard_pdf_preview', { sessionId }),
}

export type Commands = typeof commands
