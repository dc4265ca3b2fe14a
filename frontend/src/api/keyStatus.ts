// The user's own OCR key as the pages see it: only whether one is stored.
// Shared by every page of a window; the Convert page reads hasMistralApiKey.
import { computed, ref } from 'vue'
import { onFocusGained } from '../framework/window'
import { commands } from './commands'
import type { MistralKeyStatus } from './types'

export const mistralKeyStatus = ref<MistralKeyStatus>({ configured: false })
export const hasMistralApiKey = computed(() => mistralKeyStatus.value.configured === true)

export async function refreshMistralKeyStatus(): Promise<void> {
  try {
    mistralKeyStatus.value = await commands.getMistralKeyStatus()
  } catch (error) {
    console.warn('Failed to read Mistral key status:', error)
  }
}

export async function saveMistralApiKey(apiKey: string): Promise<MistralKeyStatus> {
  mistralKeyStatus.value = await commands.saveMistralApiKey(apiKey)
  return mistralKeyStatus.value
}

export async function removeMistralApiKey(): Promise<MistralKeyStatus> {
  mistralKeyStatus.value = await commands.removeMistralApiKey()
  return mistralKeyStatus.value
}

export function testMistralApiKey(): Promise<void> {
  return commands.testMistralApiKey()
}

// Read at mount; the main and preferences windows read it again at every
// focus gain, since another window (or process) may have changed the key.
export async function watchMistralKeyStatus(onFocus: boolean): Promise<() => void> {
  void refreshMistralKeyStatus()
  if (!onFocus) return () => {}
  return onFocusGained(() => void refreshMistralKeyStatus())
}
