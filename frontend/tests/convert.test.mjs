// The Convert page's rules: size display, stage labels, the range check,
// file names and titles, the OCR code of a failure, formula progress.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { loadSource } from './load-source.mjs'

const rules = await loadSource('convert/convertRules.ts')

test('sizes: the largest fitting unit, two decimals, trailing zeros dropped', () => {
  const rows = [
    [0, '0 Bytes'],
    [1, '1 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1024 KB'],
    [3_500_000, '3.34 MB'],
    [262144000, '250 MB'],
    [5 * 1024 ** 3, '5 GB'],
    [3 * 1024 ** 4, '3072 GB'],
  ]
  for (const [bytes, shown] of rows) assert.equal(rules.formatFileSize(bytes), shown, `${bytes}`)
})

test('stage labels, and cancel only before the upload is over', () => {
  const rows = [
    // stage, label, cancel offered
    ['', 'Processing PDF...', true],
    ['uploading', 'Uploading PDF...', true],
    ['reading', 'Reading PDF...', false],
    ['converting_formulas', 'Rendering formulas...', false],
    ['building', 'Building EPUB...', false],
    ['preparing_preview', 'Preparing preview...', false],
    ['canceling', 'Processing PDF...', false],
    ['toString', 'Processing PDF...', false],
  ]
  for (const [stage, label, cancel] of rows) {
    assert.deepEqual([rules.stageLabel(stage), rules.cancelOffered(stage)], [label, cancel], stage)
  }
})

test('a range is whole pages from 1 up to the page count', () => {
  const rows = [
    // start, end, page count, valid
    [1, 36, 36, true],
    [2, 4, 36, true],
    [4, 4, 36, true],
    [0, 5, 36, false],
    [4, 37, 36, false],
    [5, 4, 36, false],
    [1, 0, 0, false],
    [1.5, 4, 36, false],
    ['', 4, 36, false],
    [2, NaN, 36, false],
  ]
  for (const [start, end, count, valid] of rows) {
    assert.equal(rules.rangeValid(start, end, count), valid, `${start}-${end} of ${count}`)
  }
})

test('paths: a .pdf ending in any case, the last segment, the title without .pdf', () => {
  const rows = [
    // path, accepted, display name, title
    ['/usr/share/doc/libtasn1-doc/libtasn1.pdf', true, 'libtasn1.pdf', 'libtasn1'],
    ['/tmp/dir with space/BOOK.PDF', true, 'BOOK.PDF', 'BOOK'],
    ['C:\\Bücher\\Étude.Pdf', true, 'Étude.Pdf', 'Étude'],
    ['/tmp/a.pdf.pdf', true, 'a.pdf.pdf', 'a.pdf'],
    ['/tmp/picture.png', false, 'picture.png', 'picture.png'],
    ['/tmp/', false, 'unknown.pdf', 'unknown'],
  ]
  for (const [path, accepted, name, title] of rows) {
    const shown = rules.displayName(path)
    assert.deepEqual([rules.isPdfPath(path), shown, rules.titleFromName(shown)], [accepted, name, title], path)
  }
})

test('the OCR code is kept only from the "OCR failed (code): ..." form', () => {
  const rows = [
    ['OCR failed (503): Mistral is down', '503'],
    ['OCR failed (): empty', ''],
    ['OCR failed (rate_limited): x (y): z', 'rate_limited'],
    ['OCR failed (503) no colon', undefined],
    ['OCR failed (503', undefined],
    ['Failed to prepare: OCR failed (503): x', undefined],
    ['A PDF conversion is already running', undefined],
  ]
  for (const [text, code] of rows) assert.equal(rules.ocrErrorCode(text), code, text)
})

test('elapsed time is two-digit minutes and seconds', () => {
  const rows = [[0, '00:00'], [9, '00:09'], [61, '01:01'], [3599, '59:59'], [6000, '100:00']]
  for (const [seconds, shown] of rows) assert.equal(rules.formatElapsed(seconds), shown)
})

test('formula progress: an object or its JSON text, without a state ignored', () => {
  const rows = [
    [{ state: 'update', current: 2, total: 5 }, { state: 'update', current: 2, total: 5 }],
    ['{"state":"update","current":2,"total":5}', { state: 'update', current: 2, total: 5 }],
    [{ state: 'start' }, { state: 'start', current: 0, total: 0 }],
    [{ state: 'error', error: 'boom' }, { state: 'error', current: 0, total: 0, error: 'boom' }],
    [{ state: 'error', error: { code: 7 } }, { state: 'error', current: 0, total: 0, error: '{"code":7}' }],
    [{ state: 'done', error: null }, { state: 'done', current: 0, total: 0 }],
    [{ current: 1 }, undefined],
    ['not json', undefined],
    ['"done"', undefined],
    [null, undefined],
  ]
  for (const [payload, read] of rows) {
    assert.deepEqual(rules.readFormulaProgress(payload), read, JSON.stringify(payload))
  }
})

test('a change of the renderer state moves the stage', () => {
  const rows = [
    ['idle', 'start', 'converting_formulas'],
    ['start', 'update', 'converting_formulas'],
    ['update', 'update', undefined],
    ['update', 'done', 'building'],
    ['done', 'done', undefined],
    ['update', 'error', undefined],
  ]
  for (const [from, to, stage] of rows) assert.equal(rules.stageForFormulaState(from, to), stage, `${from}->${to}`)
})

test('a start is refused with the first problem found', () => {
  const base = { hasFile: true, path: '/b/book.pdf', title: 'book', start: 1, end: 36, pageCount: 36 }
  const rows = [
    [{}, undefined],
    [{ start: 2, end: 4 }, undefined],
    [{ hasFile: false }, 'Please select a PDF file'],
    [{ title: '   ' }, 'Please select a PDF file'],
    [{ path: '' }, 'Please select a PDF file'],
    [{ title: '', start: 0 }, 'Please select a PDF file'],
    [{ start: 0, end: 5 }, 'Select a valid range of whole PDF pages'],
    [{ start: 4, end: 37 }, 'Select a valid range of whole PDF pages'],
    [{ pageCount: 0, end: 0 }, 'Select a valid range of whole PDF pages'],
  ]
  for (const [change, problem] of rows) {
    assert.equal(rules.startProblem({ ...base, ...change }), problem, JSON.stringify(change))
  }
})
