import { hostRequest } from './bridge'

// The size in bytes of a local file, from its metadata alone (the content is
// never read). Only the main window may ask.
export async function fileSize(path: string): Promise<number> {
  return await hostRequest('file_size', { path })
}
