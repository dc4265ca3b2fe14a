import { hostRequest } from './bridge'

export async function relaunch(): Promise<void> {
  await hostRequest('process_relaunch')
}

export async function exit(code = 0): Promise<void> {
  await hostRequest('process_exit', { code })
}
