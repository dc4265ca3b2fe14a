// The editor's pure rules: which pages the cache keeps, which page load may
// change the screen, the zoom steps, the page box, the contents order, the
// title and author limit and the markup parsed ahead for cached pages.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { loadSource } from './load-source.mjs'

const { createPageCache, copyPage } = await loadSource('editor/pageCache.ts')
const { createRequestNumbers } = await loadSource('editor/requestNumbers.ts')
const { zoomIn, zoomOut, canZoomIn, canZoomOut, pageFromText, pageFrame } = await loadSource('editor/zoom.ts')
const { highlightedIndex, sortEntries, changedLevel, entryTitle, contentsTitle, findEntry, visibleRows } =
  await loadSource('editor/contents.ts')
const { characterCount, limitCharacters, kBookFieldLimit } = await loadSource('editor/characterLimit.ts')
const { createReadyMarkup } = await loadSource('editor/readyMarkup.ts')

test('paging through eight pages keeps five, never the page on screen, oldest dropped first', () => {
  const cache = createPageCache()
  for (let shown = 0; shown < 8; shown++) {
    cache.put(shown, `page ${shown}`, shown)
    if (shown + 1 < 8) cache.put(shown + 1, `page ${shown + 1}`, shown)
    assert.ok(cache.has(shown), `page ${shown} on screen`)
    assert.ok(cache.order().length <= 5)
  }
  assert.deepEqual(cache.order(), [3, 4, 5, 6, 7])
  assert.equal(cache.has(0), false)
  assert.equal(cache.get(7), 'page 7')
})

test('a touched page becomes the newest; neither the shown page nor the touched one is dropped', () => {
  const cache = createPageCache(2)
  cache.put(0, 'a', 0)
  cache.put(1, 'b', 0)
  cache.touch(0, 0)
  assert.deepEqual(cache.order(), [1, 0])
  // Page 0 is the oldest left but on screen: page 1 goes instead.
  cache.put(2, 'c', 0)
  assert.deepEqual(cache.order(), [0, 2])
  cache.put(3, 'd', 0)
  assert.deepEqual(cache.order(), [0, 3])
  // With only the shown and the new page in a cache of one, the list stays longer.
  const tiny = createPageCache(1)
  tiny.put(0, 'a', 0)
  tiny.put(1, 'b', 0)
  assert.deepEqual(tiny.order(), [0, 1])
  // Touching a page that is not cached adds nothing.
  tiny.touch(5, 0)
  assert.deepEqual(tiny.order(), [0, 1])
})

test('the cache tells its listener of every page that comes in or is dropped, so views of cached pages follow', () => {
  let heard = 0
  const cache = createPageCache(2, () => (heard += 1))
  // action, what the listener has heard in all after it
  const rows = [
    [() => cache.put(0, 'a', 0), 1],
    [() => cache.put(1, 'b', 0), 2],
    [() => cache.touch(1, 0), 2],
    // Page 2 comes in and page 1 is dropped for it.
    [() => cache.put(2, 'c', 0), 4],
    [() => cache.clear(), 5],
  ]
  for (const [action, expected] of rows) {
    action()
    assert.equal(heard, expected, `${action} then [${cache.order()}]`)
  }
})

test('a copied page can be edited without changing the cached one', () => {
  const cached = { pageIndex: 3, excluded: false, blocks: [{ id: 'b0', previewHtml: '<p>a</p>' }] }
  const copy = copyPage(cached)
  copy.blocks[0].previewHtml = '<div data-preview-deleted="block"><p>a</p></div>'
  copy.blocks.push({ id: 'b1', previewHtml: '' })
  copy.excluded = true
  assert.deepEqual(cached, { pageIndex: 3, excluded: false, blocks: [{ id: 'b0', previewHtml: '<p>a</p>' }] })
})

test('only the newest page load is current', () => {
  const numbers = createRequestNumbers()
  const first = numbers.next()
  assert.equal(numbers.isCurrent(first), true)
  const second = numbers.next()
  assert.deepEqual([numbers.isCurrent(first), numbers.isCurrent(second)], [false, true])
})

test('zoom steps, then tens down to 30 and up to 200', () => {
  const rows = [
    // zoom, in, out
    [100, 125, 85],
    [85, 100, 75],
    [50, 75, 40],
    [40, 50, 30],
    [30, 50, 30],
    [150, 200, 125],
    [200, 200, 150],
    [110, 125, 100],
  ]
  for (const [zoom, up, down] of rows) {
    assert.deepEqual([zoomIn(zoom), zoomOut(zoom)], [up, down], `zoom ${zoom}`)
  }
  assert.deepEqual([canZoomIn(200), canZoomIn(150), canZoomOut(30), canZoomOut(40)], [false, true, false, true])
})

test('the frame is the scaled page: its height at every zoom, its width once the page is wider than the area', () => {
  const rows = [
    // area width, page height, zoom, then page width, frame width, frame height
    [627, 1500, 100, [627, null, 1500]],
    [627, 1500, 50, [627, null, 750]],
    [627, 1500, 200, [627, 1254, 3000]],
    [627, 401, 75, [627, null, 301]],
    // A wide area: the page stops at 720, and 150 % of it still fits.
    [1200, 900, 150, [720, null, 1350]],
    [1200, 900, 200, [720, 1440, 1800]],
    [627.6, 500, 125, [627, 784, 625]],
  ]
  for (const [area, height, zoom, expected] of rows) {
    const frame = pageFrame(area, height, zoom)
    assert.deepEqual([frame.pageWidth, frame.frameWidth, frame.frameHeight], expected, `${area} ${height} ${zoom}%`)
  }
  // Zooming never changes the page's own width, so its text never reflows.
  const widths = [30, 50, 100, 150, 200].map((zoom) => pageFrame(640, 800, zoom).pageWidth)
  assert.deepEqual(new Set(widths).size, 1)
})

test('the page box reads leading digits and must lie within the book', () => {
  const rows = [
    ['3', 8, 3],
    ['2.5', 8, 2],
    ['8', 8, 8],
    ['0', 8, null],
    ['9', 8, null],
    ['', 8, null],
    ['abc', 8, null],
    ['-1', 8, null],
    ['1', 0, null],
  ]
  for (const [text, count, page] of rows) assert.equal(pageFromText(text, count), page, `"${text}" of ${count}`)
})

test('contents: sorted by page then block, the entry the reader is in, levels 1 to 3', () => {
  const entries = [
    { pageIndex: 2, blockOrder: 0, blockId: 'page-2-block-0', level: 1 },
    { pageIndex: 0, blockOrder: 3, blockId: 'page-0-block-3', level: 1 },
    { pageIndex: 0, blockOrder: 1, blockId: 'page-0-block-1', level: 1 },
  ]
  sortEntries(entries)
  assert.deepEqual(entries.map((e) => e.blockId), ['page-0-block-1', 'page-0-block-3', 'page-2-block-0'])
  const rows = [
    [null, -1],
    [{ pageIndex: 0, blockOrder: 0 }, -1],
    [{ pageIndex: 0, blockOrder: 1 }, 0],
    [{ pageIndex: 1, blockOrder: 0 }, 1],
    [{ pageIndex: 2, blockOrder: 5 }, 2],
  ]
  for (const [position, index] of rows) assert.equal(highlightedIndex(entries, position), index, JSON.stringify(position))
  assert.deepEqual([changedLevel(1, -1), changedLevel(1, 1), changedLevel(3, 1), changedLevel(2, -1)], [1, 2, 3, 1])
  assert.equal(findEntry(entries, 0, 'page-0-block-3'), entries[1])
  assert.equal(findEntry(entries, 1, 'page-0-block-3'), undefined)
  assert.equal(entryTitle('  A\n  heading\t here '), 'A heading here')
})

// What the settings save refuses in a contents title (a control character,
// U+FFFE, U+FFFF) never reaches it, whichever block or search hit the entry
// comes from; what is left is trimmed, and nothing left makes no entry.
test('a contents title leaves out what an EPUB cannot store', () => {
  const rows = [
    // [text, contentsTitle (a search hit's line), entryTitle (a paragraph)]
    ['Chapter\u0001 One\u0007', 'Chapter One', 'Chapter One'],
    ['\u0002 Intro \u001F', 'Intro', 'Intro'],
    ['a \u0008 b', 'a  b', 'a b'],
    ['tab\there\r\nnext', 'tab\there\r\nnext', 'tab here next'],
    ['keep\uFFFE\uFFFF it', 'keep it', 'keep it'],
    ['half \uD800 pair', 'half \uFFFD pair', 'half \uFFFD pair'],
    ['whole \u{1F30A} pair', 'whole \u{1F30A} pair', 'whole \u{1F30A} pair'],
    ['\u0000\u000B\u000C\u000E', '', ''],
    ['Ünïcödé \u00A0title\u2003', 'Ünïcödé \u00A0title', 'Ünïcödé title'],
  ]
  for (const [text, hit, paragraph] of rows) {
    assert.equal(contentsTitle(text), hit, JSON.stringify(text))
    assert.equal(entryTitle(text), paragraph, JSON.stringify(text))
  }
})

test('title and author hold 250 characters as the back end counts them: an emoji is one', () => {
  const emoji = '\u{1F30A}'
  const letters = (n) => 'a'.repeat(n)
  assert.equal(kBookFieldLimit, 250)
  assert.deepEqual([characterCount(emoji.repeat(200)), emoji.repeat(200).length], [200, 400])
  // value after the edit, caret after it, characters before it, then what is kept and the caret
  const rows = [
    ['200 emoji pasted whole', emoji.repeat(200), 400, 0, emoji.repeat(200), 400],
    ['250 emoji typed', emoji.repeat(250), 500, 249, emoji.repeat(250), 500],
    ['a 251st emoji typed at the end', emoji.repeat(251), 502, 250, emoji.repeat(250), 500],
    ['a letter typed at the front of 250', `b${letters(250)}`, 1, 250, letters(250), 0],
    ['a paste into the middle keeps its start', `${letters(3)}${'xyz'}${letters(245)}`, 6, 248, `${letters(3)}xy${letters(245)}`, 5],
    ['a paste of emoji is cut between, never inside, a pair', `${letters(248)}${emoji.repeat(3)}`, 254, 248, `${letters(248)}${emoji.repeat(2)}`, 252],
    ['a deletion from an over-long text stays', letters(259), 259, 260, letters(259), 259],
    ['text already over the limit loses only the letter typed', `${letters(259)}b`, 260, 259, letters(259), 259],
  ]
  for (const [name, value, caret, before, kept, keptCaret] of rows) {
    assert.deepEqual(limitCharacters(value, caret, before, 250), { value: kept, caret: keptCaret }, name)
  }
})

test('markup parsed ahead serves one showing; markup not wanted any more is forgotten; parsing waits for idle time', () => {
  const parsed = []
  const parse = (html) => {
    parsed.push(html)
    return html.includes('<noscript') ? null : { parsedFrom: html }
  }
  // Idle periods run when the test says so, each with a budget of parses.
  const idle = []
  const runIdle = (budget) => {
    let left = budget
    idle.shift()({ timeRemaining: () => left-- })
  }
  const markup = createReadyMarkup(parse, (run) => idle.push(run))
  const element = () => ({
    innerHTML: '',
    children: null,
    replaceChildren(fragment) {
      this.children = fragment
    },
  })
  let wanted = new Set(['<p>a</p>', '<p>b</p>', '<noscript>c</noscript>'])
  markup.prepare(() => wanted)
  markup.prepare(() => wanted)
  assert.equal(idle.length, 1, 'one idle task however often it is asked')
  runIdle(2)
  assert.deepEqual(parsed, ['<p>a</p>', '<p>b</p>'])
  // The budget ran out: the rest waits for the next idle period.
  runIdle(5)
  assert.deepEqual(parsed, ['<p>a</p>', '<p>b</p>', '<noscript>c</noscript>'])

  // shown markup, then whether it came parsed ahead
  const rows = [
    ['<p>a</p>', true],
    ['<p>a</p>', false],
    ['<noscript>c</noscript>', false],
    ['<p>never asked for</p>', false],
  ]
  for (const [html, ahead] of rows) {
    const shown = element()
    markup.show(shown, html)
    assert.deepEqual(
      [shown.children, shown.innerHTML],
      ahead ? [{ parsedFrom: html }, ''] : [null, html],
      `${html} ${ahead ? 'parsed ahead' : 'parsed where shown'}`,
    )
  }

  // A page that left the cache takes its parsed markup with it.
  wanted = new Set(['<p>d</p>'])
  markup.prepare(() => wanted)
  runIdle(5)
  const gone = element()
  markup.show(gone, '<p>b</p>')
  assert.equal(gone.innerHTML, '<p>b</p>')
  const kept = element()
  markup.show(kept, '<p>d</p>')
  assert.deepEqual(kept.children, { parsedFrom: '<p>d</p>' })
})

test('a long contents list draws the rows in sight and a few either side, never past its ends', () => {
  // count, row height, scroll top, view height, list offset, spare → [first, end)
  const rows = [
    [1000, 32, 0, 640, 48, 8, [0, 27]],
    // Scrolled into the middle: the rows the view crosses, eight more each side.
    [1000, 32, 16000, 640, 48, 8, [490, 527]],
    // At the end the range stops at the last row.
    [1000, 32, 31400, 640, 48, 8, [971, 1000]],
    // Scrolled past what the list holds (it shrank): nothing drawn below it.
    [10, 32, 5000, 640, 48, 8, [10, 10]],
    [0, 32, 0, 640, 48, 8, [0, 0]],
    // Not measured yet: no rows.
    [50, 0, 0, 640, 48, 8, [0, 0]],
    [5, 32, 0, 640, 48, 8, [0, 5]],
  ]
  for (const [count, rowHeight, scrollTop, height, offset, spare, expected] of rows) {
    const { first, end } = visibleRows(count, rowHeight, scrollTop, height, offset, spare)
    assert.deepEqual([first, end], expected, `${count} rows scrolled to ${scrollTop}`)
  }
})
