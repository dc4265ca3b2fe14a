// The framework's script interface: what the pages use of the desktop host.
import * as clipboard from './clipboard'
import * as core from './core'
import * as dialog from './dialog'
import * as event from './event'
import * as fs from './fs'
import * as menu from './menu'
import * as opener from './opener'
import * as path from './path'
import * as process from './process'
import * as windowApi from './window'
import { hostRequest } from './bridge'

export { clipboard, core, dialog, event, fs, menu, opener, path, process, windowApi as window }

export const framework = {
  clipboard,
  core,
  dialog,
  event,
  fs,
  menu,
  opener,
  path,
  process,
  window: windowApi,
}

declare global {
  interface Window {
    __NIMBREL__?: typeof framework
  }
}

// Every page sees the interface as a global object, as the framework offers
// it: plain objects (module namespaces cannot be wrapped), so a test may
// wrap a function there.
export function exposeFramework(): void {
  const copy = {} as Record<string, unknown>
  for (const [name, module] of Object.entries(framework)) copy[name] = { ...module }
  window.__NIMBREL__ = copy as typeof framework
}

// Tells the host that the window's page has mounted.
export function reportPageReady(): void {
  hostRequest('page_ready').catch((error) => console.warn('Failed to report ready:', error))
}
