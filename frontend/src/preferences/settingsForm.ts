// The General page's form and how it travels to and from the back end's
// public settings. The page shows two of the fields; a save sends the others
// back as loaded, except the three e-reader mail fields, which it resets.
import type { PublicUserSettings } from '../api/types'

export interface SettingsForm {
  httpPort: number
  defaultAuthor: string
  outputFormat: string
  outputDirectory: string
  openFolderAfterConversion: boolean
  keepTempFiles: boolean
  networkTimeout: number
  enableImageOptimization: boolean
  enableDebugMode: boolean
}

export function initialSettingsForm(): SettingsForm {
  return {
    httpPort: 8765,
    defaultAuthor: 'Nimbrel User',
    outputFormat: 'epub',
    outputDirectory: '',
    openFolderAfterConversion: true,
    keepTempFiles: false,
    networkTimeout: 60,
    enableImageOptimization: true,
    enableDebugMode: false,
  }
}

export function formFromSettings(settings: PublicUserSettings): SettingsForm {
  return {
    httpPort: settings.httpPort,
    defaultAuthor: settings.defaultAuthor,
    outputFormat: settings.outputFormat,
    outputDirectory: settings.outputDirectory ?? '',
    openFolderAfterConversion: settings.openFolderAfterConversion,
    keepTempFiles: settings.keepTempFiles,
    networkTimeout: settings.networkTimeout,
    enableImageOptimization: settings.enableImageOptimization,
    enableDebugMode: settings.enableDebugMode,
  }
}

export function settingsFromForm(form: SettingsForm): PublicUserSettings {
  const folder = form.outputDirectory.trim()
  return {
    httpPort: form.httpPort,
    defaultAuthor: form.defaultAuthor,
    outputFormat: form.outputFormat,
    kindleEmail: undefined,
    senderEmail: undefined,
    autoSendToKindle: false,
    outputDirectory: folder === '' ? undefined : folder,
    openFolderAfterConversion: form.openFolderAfterConversion,
    keepTempFiles: form.keepTempFiles,
    networkTimeout: form.networkTimeout,
    enableImageOptimization: form.enableImageOptimization,
    enableDebugMode: form.enableDebugMode,
  }
}
