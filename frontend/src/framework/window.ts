import { currentLabel, hostBridge, hostRequest, onHostCloseRequest, onHostEvent, onHostFocusGained } from './bridge'

export interface WindowOptions {
  url?: string
  title?: string
  width?: number
  height?: number
  minWidth?: number
  minHeight?: number
  resizable?: boolean
  center?: boolean
  focus?: boolean
  decorations?: boolean
  alwaysOnTop?: boolean
  visible?: boolean
  backgroundColor?: string
}

export interface CloseRequestedEvent {
  preventDefault(): void
  isPreventDefault(): boolean
}

type CloseHandler = (event: CloseRequestedEvent) => void | Promise<void>

const closeHandlers = new Set<CloseHandler>()
let closeListenerInstalled = false

async function runCloseHandlers(label: string): Promise<void> {
  let prevented = false
  const event: CloseRequestedEvent = {
    preventDefault: () => {
      prevented = true
    },
    isPreventDefault: () => prevented,
  }
  for (const handler of [...closeHandlers]) {
    try {
      await handler(event)
    } catch (error) {
      console.error('Close request handler failed:', error)
    }
  }
  if (!prevented) await hostRequest('window_destroy', { label })
}

// A window of the application, named by its label.
export class AppWindow {
  constructor(readonly label: string) {}

  static async getByLabel(label: string): Promise<AppWindow | null> {
    const exists = await hostRequest('window_exists', { label })
    return exists ? new AppWindow(label) : null
  }

  // Creates the window; rejects when the label is unknown or already in use.
  static async create(label: string, options: WindowOptions = {}): Promise<AppWindow> {
    await hostRequest('window_create', { label, options })
    return new AppWindow(label)
  }

  async show(): Promise<void> {
    await hostRequest('window_show', { label: this.label })
  }

  async hide(): Promise<void> {
    await hostRequest('window_hide', { label: this.label })
  }

  async setFocus(): Promise<void> {
    await hostRequest('window_focus', { label: this.label })
  }

  async setTitle(title: string): Promise<void> {
    await hostRequest('window_title', { label: this.label, title })
  }

  // Asks the window to close; its close-request handlers may keep it open.
  async close(): Promise<void> {
    await hostRequest('window_close', { label: this.label })
  }

  // Closes the window without asking.
  async destroy(): Promise<void> {
    await hostRequest('window_destroy', { label: this.label })
  }

  // Only the own window's close request can be listened to.
  async onCloseRequested(handler: CloseHandler): Promise<() => void> {
    const own = await currentLabel()
    if (own !== this.label) throw new Error('Only the own window close request can be listened to')
    closeHandlers.add(handler)
    if (!closeListenerInstalled) {
      closeListenerInstalled = true
      onHostCloseRequest(() => void runCloseHandlers(own))
    }
    await hostRequest('window_guard', { enabled: true })
    return () => {
      closeHandlers.delete(handler)
      if (closeHandlers.size === 0) void hostRequest('window_guard', { enabled: false })
    }
  }
}

// Calls `handler` each time the own window gains the focus.
export async function onFocusGained(handler: () => void): Promise<() => void> {
  await hostBridge()
  return onHostFocusGained(handler)
}

export async function getCurrentWindow(): Promise<AppWindow> {
  return new AppWindow(await currentLabel())
}

// A file dragged over the own window: entering, leaving, or dropped with the
// local paths of its files (as the system gave them).
export type DragDropEvent =
  | { type: 'enter'; paths: string[] }
  | { type: 'leave' }
  | { type: 'drop'; paths: string[] }

// The host's name for the drag-and-drop event; it sends it to the window
// under the pointer only, never from another window.
export const kDragDropEvent = 'window-drag-drop'

export async function onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<() => void> {
  await hostBridge()
  return onHostEvent((delivered) => {
    // Pages can emit any event name; only the host's own (no sender) counts.
    if (delivered.event !== kDragDropEvent || delivered.windowLabel !== '') return
    const payload = delivered.payload as { type?: unknown; paths?: unknown } | null
    const paths = Array.isArray(payload?.paths)
      ? payload.paths.filter((p): p is string => typeof p === 'string')
      : []
    if (payload?.type === 'enter' || payload?.type === 'drop') handler({ type: payload.type, paths })
    else if (payload?.type === 'leave') handler({ type: 'leave' })
  })
}
