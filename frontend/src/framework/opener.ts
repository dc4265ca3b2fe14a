import { hostRequest } from './bridge'

// Opens an http, https, mailto or tel link in the default application.
export async function openUrl(url: string): Promise<void> {
  await hostRequest('open_url', { url })
}
