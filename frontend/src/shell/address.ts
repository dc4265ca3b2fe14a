// The window's role and parameters, read once from the page address.

export type Role = 'main' | 'preferences' | 'preview'
export type PreferencesPage = 'settings' | 'about'

export interface Address {
  role: Role
  session: string
  page: PreferencesPage
}

export function isPreferencesPage(value: unknown): value is PreferencesPage {
  return value === 'settings' || value === 'about'
}

export function readAddress(search: string): Address {
  const params = new URLSearchParams(search)
  const windowParam = params.get('window')
  const role: Role =
    windowParam === 'preferences' ? 'preferences' : windowParam === 'preview' ? 'preview' : 'main'
  const page = params.get('page')
  return {
    role,
    session: params.get('session') ?? '',
    page: isPreferencesPage(page) ? page : 'settings',
  }
}
