// The vendor's addresses and rights notice as the preferences window shows
// them; on the reserved .example domain until the vendor names its own.
export const kVendorSite = 'https://nimbrel.example'
export const kSupportEmail = 'support@nimbrel.example'
export const kRightsNotice = '© 2026 Tarnwick. All rights reserved.'

export const kSupportMailto = `mailto:${kSupportEmail}?subject=Nimbrel%20Issue`
