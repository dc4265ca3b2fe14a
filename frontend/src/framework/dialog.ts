import { hostRequest } from './bridge'

export type MessageKind = 'info' | 'warning' | 'error'

export interface MessageOptions {
  title?: string
  kind?: MessageKind
}

export interface FileFilter {
  name: string
  extensions: string[]
}

export interface OpenOptions {
  title?: string
  defaultPath?: string
  filters?: FileFilter[]
  multiple?: boolean
  directory?: boolean
}

export interface SaveOptions {
  title?: string
  defaultPath?: string
  filters?: FileFilter[]
}

// The native Yes/No question; resolves true for Yes.
export async function ask(message: string, options: MessageOptions = {}): Promise<boolean> {
  return await hostRequest('dialog_message', { ...options, message, buttons: 'yesno' })
}

// The native Ok/Cancel question; resolves true for Ok.
export async function confirm(message: string, options: MessageOptions = {}): Promise<boolean> {
  return await hostRequest('dialog_message', { ...options, message, buttons: 'okcancel' })
}

export async function message(text: string, options: MessageOptions = {}): Promise<void> {
  await hostRequest('dialog_message', { ...options, message: text, buttons: 'ok' })
}

// The native open dialog: a path, a list of paths (multiple), or null when cancelled.
export async function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  return await hostRequest('dialog_open', options)
}

export async function save(options: SaveOptions = {}): Promise<string | null> {
  return await hostRequest('dialog_save', options)
}
