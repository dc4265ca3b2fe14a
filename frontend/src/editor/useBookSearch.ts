// Search over the whole book, the shown page's edits included: the page goes
// back to the back end before the back end searches.
import { ref, type Ref } from 'vue'
import { commands } from '../api/commands'
import type { PreviewSearchMatch } from '../api/types'
import { errorOf } from './errorOf'

export interface BookSearchOptions {
  sessionId: string
  errorText: Ref<string>
  savePage: () => Promise<void>
}

export function useBookSearch({ sessionId, errorText, savePage }: BookSearchOptions) {
  const query = ref('')
  const hits = ref<PreviewSearchMatch[]>([])
  const open = ref(false)
  const resultsShown = ref(false)
  const searching = ref(false)

  async function run() {
    if (query.value.trim() === '' || searching.value) return
    try {
      await savePage()
      searching.value = true
      hits.value = await commands.searchPdfPreview(sessionId, query.value)
      resultsShown.value = true
      open.value = true
    } catch (error) {
      errorText.value = errorOf(error)
    } finally {
      searching.value = false
    }
  }

  function toggle() {
    open.value = !open.value
    if (open.value && query.value.trim() !== '' && hits.value.length > 0) {
      resultsShown.value = true
    }
  }

  // The reader went to what was found.
  function close() {
    resultsShown.value = false
    open.value = false
  }

  return { query, hits, open, resultsShown, searching, run, toggle, close }
}
