// The one index of host operations (windows, events, dialogs, menus,
// clipboard, process): name -> argument object and answer. `hostRequest`
// takes only these names; the host's own table (src/platform/host_operations)
// lists the same ones and derives each window's permissions from it.
import type { MessageOptions, OpenOptions, SaveOptions } from './dialog'
import type { PredefinedItem } from './menu'
import type { WindowOptions } from './window'

type NoArgs = Record<string, never>

export interface HostOperationMap {
  page_ready: { args: NoArgs; result: null }
  event_emit: { args: { event: string; payload: unknown }; result: null }
  event_emit_to: { args: { target: string; event: string; payload: unknown }; result: null }
  window_exists: { args: { label: string }; result: boolean }
  window_create: { args: { label: string; options: WindowOptions }; result: null }
  window_show: { args: { label: string }; result: null }
  window_focus: { args: { label: string }; result: null }
  window_hide: { args: { label: string }; result: null }
  window_close: { args: { label: string }; result: null }
  window_destroy: { args: { label: string }; result: null }
  window_title: { args: { label: string; title: string }; result: null }
  window_guard: { args: { enabled: boolean }; result: null }
  dialog_message: {
    args: MessageOptions & { message: string; buttons: 'ok' | 'yesno' | 'okcancel' }
    result: boolean
  }
  dialog_open: { args: OpenOptions; result: string | string[] | null }
  dialog_save: { args: SaveOptions; result: string | null }
  open_url: { args: { url: string }; result: null }
  process_relaunch: { args: NoArgs; result: null }
  process_exit: { args: { code: number }; result: null }
  menu_create: { args: { items: PredefinedItem[] }; result: number }
  menu_popup: { args: { id: number; x: number; y: number }; result: null }
  clipboard_write: { args: { text: string }; result: null }
  clipboard_read: { args: NoArgs; result: string }
  path_documents: { args: NoArgs; result: string }
  file_size: { args: { path: string }; result: number }
}

export type HostOperation = keyof HostOperationMap
export type HostOperationArgs<K extends HostOperation> = HostOperationMap[K]['args']
export type HostOperationResult<K extends HostOperation> = HostOperationMap[K]['result']

// Operations without arguments take none; every other one takes exactly its own.
export type HostOperationParams<K extends HostOperation> =
  HostOperationArgs<K> extends NoArgs ? [] : [HostOperationArgs<K>]
