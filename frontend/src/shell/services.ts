// What the root component offers the pages inside it.
import type { InjectionKey } from 'vue'

export type ToastKind = 'info' | 'success' | 'error'

export const showStatusKey: InjectionKey<(text: string, kind?: ToastKind) => void> =
  Symbol('showStatus')
export const switchToTabKey: InjectionKey<(page: string) => void> = Symbol('switchToTab')
export const setConversionInProgressKey: InjectionKey<(value: boolean) => void> =
  Symbol('setConversionInProgress')
