// The connection to the desktop host: one bridge object per window, reached
// over Qt's web channel. Every call carries an id and is answered once.
import type { HostOperation, HostOperationParams, HostOperationResult } from './operations'

interface ChannelSignal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void
}

interface HostBridge {
  label: string
  invoke(callId: string, name: string, argsJson: string): void
  request(callId: string, operation: string, argsJson: string): void
  answered: ChannelSignal<[string, boolean, string]>
  eventDelivered: ChannelSignal<[string, string, string]>
  closeRequested: ChannelSignal<[]>
  focusGained: ChannelSignal<[]>
}

interface QWebChannelCtor {
  new (transport: unknown, ready: (channel: { objects: Record<string, unknown> }) => void): unknown
}

declare global {
  interface Window {
    QWebChannel?: QWebChannelCtor
    qt?: { webChannelTransport: unknown }
  }
}

export interface HostEvent {
  event: string
  payload: unknown
  // The label of the window that sent it; empty for the back end.
  windowLabel: string
}

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void }

const pending = new Map<string, Pending>()
const eventHandlers = new Set<(event: HostEvent) => void>()
const closeHandlers = new Set<() => void>()
const focusHandlers = new Set<() => void>()
let nextId = 1
let connection: Promise<HostBridge> | undefined

function parsePayload(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return text
  }
}

function connect(): Promise<HostBridge> {
  return new Promise((resolve, reject) => {
    const Channel = window.QWebChannel
    const transport = window.qt?.webChannelTransport
    if (!Channel || !transport) {
      reject(new Error('The desktop bridge is not available'))
      return
    }
    new Channel(transport, (channel) => {
      const bridge = channel.objects.nimbrel as HostBridge | undefined
      if (!bridge) {
        reject(new Error('The desktop bridge is not available'))
        return
      }
      bridge.answered.connect((callId, ok, payload) => {
        const call = pending.get(callId)
        if (!call) return
        pending.delete(callId)
        const value = parsePayload(payload)
        if (ok) call.resolve(value)
        else call.reject(value)
      })
      bridge.eventDelivered.connect((event, payload, source) => {
        const delivered: HostEvent = { event, payload: parsePayload(payload), windowLabel: source }
        for (const handler of [...eventHandlers]) {
          try {
            handler(delivered)
          } catch (error) {
            console.error(`Event handler for ${event} failed:`, error)
          }
        }
      })
      bridge.closeRequested.connect(() => {
        for (const handler of [...closeHandlers]) handler()
      })
      bridge.focusGained.connect(() => {
        for (const handler of [...focusHandlers]) handler()
      })
      resolve(bridge)
    })
  })
}

export function hostBridge(): Promise<HostBridge> {
  connection ??= connect()
  return connection
}

function call(kind: 'invoke' | 'request', name: string, args: object): Promise<unknown> {
  return hostBridge().then(
    (bridge) =>
      new Promise((resolve, reject) => {
        const callId = String(nextId++)
        pending.set(callId, { resolve, reject })
        bridge[kind](callId, name, JSON.stringify(args))
      }),
  )
}

// A back-end command: resolves with its JSON result, rejects with its error text.
export function invokeCommand(name: string, args: object = {}): Promise<unknown> {
  return call('invoke', name, args)
}

// An operation of the host (windows, events, dialogs, menus, clipboard).
export function hostRequest<K extends HostOperation>(
  operation: K,
  ...args: HostOperationParams<K>
): Promise<HostOperationResult<K>> {
  return call('request', operation, args[0] ?? {}) as Promise<HostOperationResult<K>>
}

export function onHostEvent(handler: (event: HostEvent) => void): () => void {
  eventHandlers.add(handler)
  return () => eventHandlers.delete(handler)
}

export function onHostCloseRequest(handler: () => void): () => void {
  closeHandlers.add(handler)
  return () => closeHandlers.delete(handler)
}

// The own window gaining the focus; handlers added before the bridge is
// connected hear every gain after it.
export function onHostFocusGained(handler: () => void): () => void {
  focusHandlers.add(handler)
  return () => focusHandlers.delete(handler)
}

export async function currentLabel(): Promise<string> {
  return (await hostBridge()).label
}
