import { hostRequest } from './bridge'

// The user's Documents folder (the XDG user folder, else ~/Documents).
export async function documentDir(): Promise<string> {
  return (await hostRequest('path_documents')) as string
}

// Joins path parts with single separators, as the platform writes them.
export async function join(...parts: string[]): Promise<string> {
  const kept = parts.filter((part) => part !== '')
  return kept
    .map((part, i) => {
      let text = i === 0 ? part : part.replace(/^\/+/, '')
      if (i < kept.length - 1) text = text.replace(/\/+$/, '')
      return text
    })
    .join('/')
}
