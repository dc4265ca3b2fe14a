import { hostRequest } from './bridge'

export async function writeText(text: string): Promise<void> {
  await hostRequest('clipboard_write', { text })
}

export async function readText(): Promise<string> {
  return await hostRequest('clipboard_read')
}
