// The command layer: one function per back-end command, calling it by name
// with its argument object (top-level keys camelCase, nested records
// snake_case) and returning the result with camelCase fields.
import { invoke } from '../framework/core'
import { toCamel, toSnake, type Snaked } from './case'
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

type NoArgs = Record<string, never>

// The one index of back-end commands: name -> argument object (as sent) and
// result (as the pages read it). `call` takes only these names, each with its
// own arguments; the dispatcher table in src/main/dispatcher.cpp is the other
// half, and a test keeps the two lists together.
export interface CommandMap {
  // Application shell
  health_check: { args: NoArgs; result: string }
  get_app_version: { args: NoArgs; result: string }
  bring_window_to_front: { args: NoArgs; result: string }
  bring_window_to_front_and_navigate: { args: { page: string }; result: string }
  reveal_file_in_folder: { args: { filePath: string }; result: void }
  get_user_settings: { args: NoArgs; result: PublicUserSettings }
  save_user_settings: { args: { settings: Snaked<PublicUserSettings> }; result: string }
  get_device_id: { args: NoArgs; result: string }
  get_mistral_key_status: { args: NoArgs; result: MistralKeyStatus }
  save_mistral_api_key: { args: { apiKey: string }; result: MistralKeyStatus }
  remove_mistral_api_key: { args: NoArgs; result: MistralKeyStatus }
  test_mistral_api_key: { args: NoArgs; result: void }
  submit_contact_message: { args: { message: string; website: string | null }; result: void }
  get_latest_app_notification: { args: NoArgs; result: AppNotification | undefined }
  report_app_notification_read: { args: { version: number }; result: void }
  check_for_updates: { args: NoArgs; result: UpdateCheckResult }
  // null: the update is installed and the application is restarting.
  install_update: { args: NoArgs; result: UpdateInstallResult | null }

  // Library and history
  get_conversion_statistics: { args: NoArgs; result: [number, number, number] }
  get_conversion_history: { args: { limit: number | null }; result: ConversionHistoryRecord[] }
  get_ebooks_library: { args: { limit: number | null }; result: EbookLibraryRecord[] }
  update_ebook_favorite: { args: { ebookId: string; isFavorite: boolean }; result: string }
  update_ebook_tags: { args: { ebookId: string; tags: string[] }; result: string }
  update_ebook_notes: { args: { ebookId: string; notes: string | null }; result: string }
  update_ebook_last_accessed: { args: { ebookId: string }; result: string }
  delete_ebook_from_library: { args: { ebookId: string; deleteFile: boolean }; result: string }
  search_ebooks: { args: { query: string }; result: EbookLibraryRecord[] }
  get_pdf_history_items: { args: { limit: number | null }; result: PdfHistoryItem[] }

  // Conversion
  convert_pdf_to_epub: { args: { request: Snaked<PdfRequest> }; result: ConversionResult }
  cancel_pdf_conversion: { args: NoArgs; result: void }
  get_pdf_page_count: { args: { pdfPath: string }; result: number }

  // Preview sessions
  prepare_pdf_preview: { args: { request: Snaked<PdfRequest> }; result: PreviewSessionSummary }
  resume_pdf_preview_preparation: { args: { sessionId: string }; result: PreviewSessionSummary }
  get_pdf_preview_session: { args: { sessionId: string }; result: PreviewSessionSummary }
  list_pdf_preview_sessions: { args: NoArgs; result: PreviewSessionSummary[] }
  get_pdf_preview_page: { args: { sessionId: string; pageIndex: number }; result: PreviewPage }
  save_pdf_preview_page: { args: { request: Snaked<SavePreviewPageRequest> }; result: void }
  search_pdf_preview: { args: { sessionId: string; query: string }; result: PreviewSearchMatch[] }
  update_pdf_preview_settings: {
    args: { request: Snaked<UpdatePreviewSettingsRequest> }
    result: PreviewSessionSummary
  }
  save_pdf_preview_draft: { args: { sessionId: string }; result: PreviewSessionSummary }
  discard_pdf_preview_working: { args: { sessionId: string }; result: void }
  find_pdf_preview_page: { args: { sessionId: string; sourcePageNumber: number }; result: number }
  finalize_pdf_preview: { args: { request: Snaked<FinalizePreviewRequest> }; result: ConversionResult }
  discard_pdf_preview: { args: { sessionId: string }; result: void }
}

export type CommandName = keyof CommandMap
export type CommandArgs<K extends CommandName> = CommandMap[K]['args']
export type CommandResult<K extends CommandName> = CommandMap[K]['result']

// Commands without arguments take none; every other one takes exactly its own.
export function call<K extends CommandName>(
  command: K,
  ...args: CommandArgs<K> extends NoArgs ? [] : [CommandArgs<K>]
): Promise<CommandResult<K>> {
  return invoke(command, args[0] ?? {}).then((value) => toCamel<CommandResult<K>>(value))
}

const nullable = <T>(value: T | undefined): T | null => (value === undefined ? null : value)

export const commands = {
  // Application shell
  healthCheck: () => call('health_check'),
  getAppVersion: () => call('get_app_version'),
  bringWindowToFront: () => call('bring_window_to_front'),
  bringWindowToFrontAndNavigate: (page: string) =>
    call('bring_window_to_front_and_navigate', { page }),
  revealFileInFolder: (filePath: string) => call('reveal_file_in_folder', { filePath }),
  getUserSettings: () => call('get_user_settings'),
  saveUserSettings: (settings: PublicUserSettings) =>
    call('save_user_settings', { settings: toSnake(settings) }),
  getDeviceId: () => call('get_device_id'),
  getMistralKeyStatus: () => call('get_mistral_key_status'),
  saveMistralApiKey: (apiKey: string) => call('save_mistral_api_key', { apiKey }),
  removeMistralApiKey: () => call('remove_mistral_api_key'),
  testMistralApiKey: () => call('test_mistral_api_key'),
  // No web site is sent as the empty text, not as null.
  submitContactMessage: (message: string, website?: string) =>
    call('submit_contact_message', { message, website: website ?? '' }),
  getLatestAppNotification: () => call('get_latest_app_notification'),
  reportAppNotificationRead: (version: number) =>
    call('report_app_notification_read', { version }),
  checkForUpdates: () => call('check_for_updates'),
  installUpdate: () => call('install_update'),

  // Library and history
  getConversionStatistics: () => call('get_conversion_statistics'),
  getConversionHistory: (limit?: number) =>
    call('get_conversion_history', { limit: nullable(limit) }),
  getEbooksLibrary: (limit?: number) =>
    call('get_ebooks_library', { limit: nullable(limit) }),
  updateEbookFavorite: (ebookId: string, isFavorite: boolean) =>
    call('update_ebook_favorite', { ebookId, isFavorite }),
  updateEbookTags: (ebookId: string, tags: string[]) =>
    call('update_ebook_tags', { ebookId, tags }),
  updateEbookNotes: (ebookId: string, notes?: string) =>
    call('update_ebook_notes', { ebookId, notes: nullable(notes) }),
  updateEbookLastAccessed: (ebookId: string) =>
    call('update_ebook_last_accessed', { ebookId }),
  deleteEbookFromLibrary: (ebookId: string, deleteFile: boolean) =>
    call('delete_ebook_from_library', { ebookId, deleteFile }),
  searchEbooks: (query: string) => call('search_ebooks', { query }),
  getPdfHistoryItems: (limit?: number) =>
    call('get_pdf_history_items', { limit: nullable(limit) }),

  // Conversion
  convertPdfToEpub: (request: PdfRequest) =>
    call('convert_pdf_to_epub', { request: toSnake(request) }),
  cancelPdfConversion: () => call('cancel_pdf_conversion'),
  getPdfPageCount: (pdfPath: string) => call('get_pdf_page_count', { pdfPath }),

  // Preview sessions
  preparePdfPreview: (request: PdfRequest) =>
    call('prepare_pdf_preview', { request: toSnake(request) }),
  resumePdfPreviewPreparation: (sessionId: string) =>
    call('resume_pdf_preview_preparation', { sessionId }),
  getPdfPreviewSession: (sessionId: string) =>
    call('get_pdf_preview_session', { sessionId }),
  listPdfPreviewSessions: () => call('list_pdf_preview_sessions'),
  getPdfPreviewPage: (sessionId: string, pageIndex: number) =>
    call('get_pdf_preview_page', { sessionId, pageIndex }),
  savePdfPreviewPage: (request: SavePreviewPageRequest) =>
    call('save_pdf_preview_page', { request: toSnake(request) }),
  searchPdfPreview: (sessionId: string, query: string) =>
    call('search_pdf_preview', { sessionId, query }),
  updatePdfPreviewSettings: (request: UpdatePreviewSettingsRequest) =>
    call('update_pdf_preview_settings', { request: toSnake(request) }),
  savePdfPreviewDraft: (sessionId: string) =>
    call('save_pdf_preview_draft', { sessionId }),
  discardPdfPreviewWorking: (sessionId: string) =>
    call('discard_pdf_preview_working', { sessionId }),
  findPdfPreviewPage: (sessionId: string, sourcePageNumber: number) =>
    call('find_pdf_preview_page', { sessionId, sourcePageNumber }),
  finalizePdfPreview: (request: FinalizePreviewRequest) =>
    call('finalize_pdf_preview', { request: toSnake(request) }),
  discardPdfPreview: (sessionId: string) => call('discard_pdf_preview', { sessionId }),
}

export type Commands = typeof commands
