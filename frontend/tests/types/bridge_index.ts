// Checked by vue-tsc with the sources, never run: each call below an
// expect-error mark must be refused by the typed indexes, or the build fails.
import { call } from '../../src/api/commands'
import { hostRequest } from '../../src/framework/bridge'

export function commandsTakeOnlyTheirOwnArguments(): void {
  void call('get_pdf_page_count', { pdfPath: '/b.pdf' })
  void call('health_check')
  void call('get_conversion_history', { limit: null })

  // @ts-expect-error a wrong argument name
  void call('get_pdf_page_count', { pdf_path: '/b.pdf' })
  // @ts-expect-error a wrong argument type
  void call('get_pdf_page_count', { pdfPath: 3 })
  // @ts-expect-error a missing argument
  void call('update_ebook_favorite', { ebookId: 'a' })
  // @ts-expect-error an extra argument beside the right ones
  void call('update_ebook_tags', { ebookId: 'a', tags: [], notes: 'n' })
  // @ts-expect-error arguments for a command that takes none
  void call('health_check', { page: 'about' })
  // @ts-expect-error a command that is not in the index
  void call('health_chek')
  // @ts-expect-error a nested record with camelCase keys (the back end reads snake_case)
  void call('convert_pdf_to_epub', { request: { pdfPath: '/b.pdf' } })
}

export async function resultsHaveTheirOwnTypes(): Promise<void> {
  const count: number = await call('get_pdf_page_count', { pdfPath: '/b.pdf' })
  // @ts-expect-error the page count is a number
  const text: string = await call('get_pdf_page_count', { pdfPath: '/b.pdf' })
  void count
  void text
}

export async function hostOperationsTakeOnlyTheirOwnArguments(): Promise<void> {
  const exists: boolean = await hostRequest('window_exists', { label: 'main' })
  void exists
  // @ts-expect-error a wrong argument name
  void hostRequest('window_exists', { name: 'main' })
  // @ts-expect-error a wrong argument type
  void hostRequest('process_exit', { code: '0' })
  // @ts-expect-error an operation that is not in the index
  void hostRequest('window_maximize', { label: 'main' })
  // @ts-expect-error the clipboard answers text
  const flag: boolean = await hostRequest('clipboard_read')
  void flag
}

export async function previewRecordsHaveTheirOwnTypes(): Promise<void> {
  const summary = await call('get_pdf_preview_session', { sessionId: 's' })
  const pages: number = summary.pageCount
  const level: number = summary.chapters[0].level
  // @ts-expect-error the status is one of the session states
  const status: 'draft' = summary.status
  const page = await call('get_pdf_preview_page', { sessionId: 's', pageIndex: 0 })
  // @ts-expect-error a block's plain text is text
  const plain: number = page.blocks[0].plainText
  // @ts-expect-error discarding the working copy answers nothing
  const nothing: object = await call('discard_pdf_preview_working', { sessionId: 's' })
  void pages
  void level
  void status
  void plain
  void nothing
  // @ts-expect-error the settings record goes with snake_case keys
  void call('update_pdf_preview_settings', { request: { sessionId: 's' } })
}
