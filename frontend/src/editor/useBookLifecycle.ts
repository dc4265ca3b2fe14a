// The book as a whole, from opening to closing: its settings record (title,
// author, contents, typography) and cover, the count of changes since the
// last draft, the draft itself, the export and the window's close.
import { computed, ref, watch, type Ref } from 'vue'
import { commands } from '../api/commands'
import { toSnake } from '../api/case'
import type { PreviewChapter, PreviewSessionSummary, PreviewStyleOptions } from '../api/types'
import { open } from '../framework/dialog'
import { emit } from '../framework/event'
import { getCurrentWindow } from '../framework/window'
import { errorOf } from './errorOf'

export interface BookLifecycleOptions {
  sessionId: string
  errorText: Ref<string>
  // An edit or a contents change is under way: no draft starts meanwhile.
  transient: Ref<boolean>
  // Whether anything at all runs in the editor, pages included.
  busy: () => boolean
  // Sends the page as shown, before anything that reads the session.
  savePage: () => Promise<void>
}

function clone<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T
}

export function useBookLifecycle({ sessionId, errorText, transient, busy, savePage }: BookLifecycleOptions) {
  const session = ref<PreviewSessionSummary | null>(null)
  const fatalError = ref('')
  const formTitle = ref('')
  const formAuthor = ref('')
  const chapters = ref<PreviewChapter[]>([])
  const style = ref<PreviewStyleOptions>({ fontFamily: 'serif', fontSize: 100, lineHeight: 1.6 })
  const changes = ref(0)
  const changesAtDraft = ref(0)
  const draftState = ref<'idle' | 'saved'>('idle')
  const savingDraft = ref(false)
  const exporting = ref(false)
  // Changes count once the opened book is on screen, not while it is filled in.
  let counting = false
  let closeAllowed = false

  const pageCount = computed(() => session.value?.pageCount ?? 0)
  const unsaved = computed(() => changes.value !== changesAtDraft.value)
  const titleBlank = computed(() => formTitle.value.trim() === '')

  function countChange() {
    if (!counting) return
    changes.value += 1
    draftState.value = 'idle'
  }

  watch([formTitle, formAuthor, style, chapters], countChange, { deep: true, flush: 'sync' })

  function readSession(): Promise<PreviewSessionSummary> {
    return commands.getPdfPreviewSession(sessionId)
  }

  // The session as read, the settings filled in from it.
  function takeSession(summary: PreviewSessionSummary) {
    session.value = summary
    formTitle.value = summary.title
    formAuthor.value = summary.author ?? ''
    chapters.value = clone(summary.chapters)
    style.value = { ...summary.style }
  }

  function startCounting() {
    counting = true
  }

  async function saveSettings(cover: { path?: string; remove?: boolean } | null = null) {
    if (!session.value) return
    const summary = await commands.updatePdfPreviewSettings({
      sessionId,
      title: formTitle.value,
      author: formAuthor.value.trim() || undefined,
      chapters: clone(chapters.value),
      style: { ...style.value },
      coverPath: cover?.path,
      removeCover: cover?.remove === true,
    })
    session.value = summary
    if (cover) countChange()
  }

  async function pickCover() {
    try {
      const chosen = await open({
        multiple: false,
        defaultPath: session.value?.coverDefaultDirectory,
        filters: [{ name: 'Cover image', extensions: ['jpg', 'jpeg', 'png', 'webp'] }],
      })
      if (typeof chosen !== 'string') return
      await saveSettings({ path: chosen })
    } catch (error) {
      errorText.value = errorOf(error)
    }
  }

  async function removeCover() {
    try {
      await saveSettings({ remove: true })
    } catch (error) {
      errorText.value = errorOf(error)
    }
  }

  async function saveDraft() {
    if (savingDraft.value || exporting.value || transient.value) return
    savingDraft.value = true
    draftState.value = 'idle'
    errorText.value = ''
    const remembered = changes.value
    try {
      await savePage()
      await saveSettings()
      session.value = await commands.savePdfPreviewDraft(sessionId)
      changesAtDraft.value = remembered
      draftState.value = 'saved'
    } catch (error) {
      errorText.value = errorOf(error)
    } finally {
      savingDraft.value = false
    }
  }

  async function exportBook() {
    if (busy() || !session.value || titleBlank.value) return
    exporting.value = true
    errorText.value = ''
    try {
      await savePage()
      await saveSettings()
      const result = await commands.finalizePdfPreview({ sessionId })
      // The other windows get the record as the back end wrote it.
      await emit('pdf_preview_completed', toSnake(result))
      closeAllowed = true
      await (await getCurrentWindow()).destroy()
    } catch (error) {
      errorText.value = errorOf(error)
    } finally {
      exporting.value = false
    }
  }

  async function closeSequence() {
    if (busy()) return
    await saveDraft()
    if (errorText.value || unsaved.value) return
    try {
      await emit('pdf_preview_closed', { session_id: sessionId })
      closeAllowed = true
      await (await getCurrentWindow()).destroy()
    } catch (error) {
      errorText.value = errorOf(error)
    }
  }

  async function onCloseRequested(event: { preventDefault(): void }) {
    if (closeAllowed) return
    event.preventDefault()
    if (exporting.value || savingDraft.value) return
    await closeSequence()
  }

  // The window's close goes through the draft; gives what stops listening.
  async function holdClose(): Promise<() => void> {
    return (await getCurrentWindow()).onCloseRequested(onCloseRequested)
  }

  return {
    session,
    fatalError,
    formTitle,
    formAuthor,
    chapters,
    style,
    draftState,
    savingDraft,
    exporting,
    pageCount,
    unsaved,
    titleBlank,
    countChange,
    readSession,
    takeSession,
    startCounting,
    saveSettings,
    pickCover,
    removeCover,
    saveDraft,
    exportBook,
    holdClose,
  }
}
