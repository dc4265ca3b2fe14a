import { invokeCommand } from './bridge'

export type InvokeArgs = Record<string, unknown>

// Calls a back-end command by name with one argument object.
export function invoke<T = unknown>(command: string, args: InvokeArgs = {}): Promise<T> {
  return invokeCommand(command, args) as Promise<T>
}
