// The Library screen's list rules: paging, the date line and which load may
// change the screen when loads overlap.
import assert from 'node:assert/strict'
import { test } from 'node:test'
import { loadSource } from './load-source.mjs'

const { pageCount, visibleItems, pageTarget, dateLine, createLibraryLoader, initialLibraryState } =
  await loadSource('library/libraryList.ts')

const items = (n) => Array.from({ length: n }, (_, i) => ({ id: `b${i}` }))

test('page count and visible rows: ten to a page, an empty list has one page', () => {
  const rows = [
    // items, page, count, first visible id, visible count
    [0, 1, 1, undefined, 0],
    [1, 1, 1, 'b0', 1],
    [10, 1, 1, 'b0', 10],
    [11, 1, 2, 'b0', 10],
    [11, 2, 2, 'b10', 1],
    [25, 3, 3, 'b20', 5],
  ]
  for (const [n, page, count, first, shown] of rows) {
    const visible = visibleItems(items(n), page)
    assert.deepEqual([pageCount(n), visible[0]?.id, visible.length], [count, first, shown], `${n} items, page ${page}`)
  }
})

test('a page change outside the pages or to the current page is ignored', () => {
  const rows = [
    // target, current, count, expected
    [2, 1, 2, 2],
    [0, 1, 2, null],
    [3, 2, 2, null],
    [2, 2, 2, null],
    [1, 2, 2, 1],
  ]
  for (const [target, current, count, expected] of rows) {
    assert.equal(pageTarget(target, current, count), expected, `${target} from ${current} of ${count}`)
  }
})

test('date line: short month, day and year, then the file name when there is one', () => {
  const rows = [
    [1741089600, 'Book.epub', 'Mar 4, 2025 · Book.epub'],
    [1741089600, undefined, 'Mar 4, 2025'],
    [1741089600, '', 'Mar 4, 2025'],
    [0, 'a.epub', 'Jan 1, 1970 · a.epub'],
  ]
  const zone = process.env.TZ
  process.env.TZ = 'UTC'
  try {
    for (const [createdAt, filename, expected] of rows) {
      assert.equal(dateLine(createdAt, filename, 'en-US'), expected)
    }
  } finally {
    process.env.TZ = zone
  }
})

// A load whose answer the test releases by hand.
function controlledFetch() {
  const calls = []
  const fetchItems = () =>
    new Promise((resolve, reject) => {
      calls.push({ resolve, reject })
    })
  return { calls, fetchItems }
}

const settle = () => new Promise((r) => setImmediate(r))

test('overlapping loads: only the newest one changes the list, the page and the loading flag', async () => {
  const cases = [
    {
      name: 'an older answer after a newer one is dropped',
      steps: [['resolve', 1, 15], ['resolve', 0, 3]],
      expect: { count: 15, page: 2, loading: false, error: '' },
    },
    {
      name: 'an older failure after a newer answer changes nothing',
      steps: [['resolve', 1, 15], ['reject', 0]],
      expect: { count: 15, page: 2, loading: false, error: '' },
    },
    {
      name: 'an older answer before the newer one leaves loading on',
      steps: [['resolve', 0, 3]],
      expect: { count: 25, page: 3, loading: true, error: '' },
    },
    {
      name: 'the newest failure shows the error and keeps the old items',
      steps: [['resolve', 0, 3], ['reject', 1]],
      expect: { count: 25, page: 3, loading: false, error: 'Could not load library' },
    },
  ]
  const warn = console.warn
  console.warn = () => {}
  try {
    for (const { name, steps, expect } of cases) {
      const state = initialLibraryState()
      state.items = items(25)
      state.currentPage = 3
      const { calls, fetchItems } = controlledFetch()
      const loader = createLibraryLoader(state, fetchItems)
      const loads = [loader.load(), loader.load()]
      for (const [how, index, n] of steps) {
        if (how === 'resolve') calls[index].resolve(items(n))
        else calls[index].reject('boom')
        await settle()
      }
      const seen = { count: state.items.length, page: state.currentPage, loading: state.loading, error: state.errorMessage }
      assert.deepEqual(seen, expect, name)
      for (const call of calls) call.resolve(items(0))
      await Promise.all(loads)
    }
  } finally {
    console.warn = warn
  }
})

test('a reload keeps the page, or falls back to the last one that still exists', async () => {
  for (const [page, n, expected] of [[3, 15, 2], [2, 25, 2], [3, 0, 1]]) {
    const state = initialLibraryState()
    state.currentPage = page
    await createLibraryLoader(state, async () => items(n)).load()
    assert.equal(state.currentPage, expected, `page ${page}, ${n} items`)
  }
})
