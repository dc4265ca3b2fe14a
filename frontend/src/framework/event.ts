import { hostBridge, hostRequest, onHostEvent } from './bridge'

export interface Event<T> {
  event: string
  payload: T
  windowLabel: string
}

export type EventCallback<T> = (event: Event<T>) => void
export type UnlistenFn = () => void

// Listens to an event from the back end or any window. Events reach the page
// only over a connected bridge, so listening starts once it is connected.
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  await hostBridge()
  return onHostEvent((delivered) => {
    if (delivered.event === event) handler(delivered as Event<T>)
  })
}

export async function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  await hostBridge()
  const unlisten = onHostEvent((delivered) => {
    if (delivered.event !== event) return
    unlisten()
    handler(delivered as Event<T>)
  })
  return unlisten
}

// Sends an event to every window.
export async function emit(event: string, payload?: unknown): Promise<void> {
  await hostRequest('event_emit', { event, payload: payload ?? null })
}

// Sends an event to the window with that label only.
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await hostRequest('event_emit_to', { target, event, payload: payload ?? null })
}
