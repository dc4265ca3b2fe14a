// Where the editor's opening spends its time, as marks on the window's
// performance timeline: the editor's benchmark reads them to tell the
// session command, the contents panel and the first page apart. A mark costs
// a few microseconds and nothing else reads them.
export const kOpeningMarks = {
  // The editor is mounted and asks for the session.
  start: 'nimbrel-editor-start',
  // The session's summary has arrived.
  session: 'nimbrel-editor-session',
  // The contents panel has drawn the session's entries.
  contents: 'nimbrel-editor-contents',
  // Page 1 is painted.
  firstPage: 'nimbrel-editor-first-page',
} as const
