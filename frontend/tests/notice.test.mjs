// Which notice the card may show, and which links may leave the card.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { loadSource } from './load-source.mjs'

const { storedNoticeVersion, isNewerNotice, toSafeLinkUrl } = await loadSource('notice/notice.ts')

test('the stored version counts only as a whole number above 0', () => {
  const rows = [
    ['3', 3],
    ['9007199254740991', 9007199254740991],
    ['9007199254740992', 0],
    ['0', 0],
    ['-2', 0],
    ['1.5', 0],
    ['abc', 0],
    ['', 0],
    [null, 0],
  ]
  for (const [text, expected] of rows) assert.equal(storedNoticeVersion(text), expected, String(text))
})

test('a notice is shown only with a safe whole version above the stored one', () => {
  const rows = [
    [4, 3, true],
    [3, 3, false],
    [2, 3, false],
    [1, 0, true],
    [2 ** 53, 0, false],
    [1.5, 0, false],
    ['4', 0, false],
    [undefined, 0, false],
  ]
  for (const [version, stored, expected] of rows) {
    assert.equal(isNewerNotice(version, stored), expected, `${version} over ${stored}`)
  }
})

test('only absolute https and mailto links are kept, in their normalised form', () => {
  const rows = [
    ['https://e.example/a', 'https://e.example/a'],
    ['HTTPS://E.example', 'https://e.example/'],
    ['mailto:help@e.example', 'mailto:help@e.example'],
    ['http://e.example/', undefined],
    ['javascript:alert(1)', undefined],
    ['data:text/html,x', undefined],
    ['file:///etc/passwd', undefined],
    ['/relative', undefined],
    ['', undefined],
    [null, undefined],
  ]
  for (const [href, expected] of rows) assert.equal(toSafeLinkUrl(href), expected, String(href))
})
