// The command layer's key mapping, run on the TypeScript source itself.
import assert from 'node:assert/strict'
import { readFile } from 'node:fs/promises'
import { test } from 'node:test'
import ts from 'typescript'

const source = await readFile(new URL('../src/api/case.ts', import.meta.url), 'utf8')
const { outputText } = ts.transpileModule(source, {
  compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2021 },
})
const { toCamel, toSnake } = await import(`data:text/javascript,${encodeURIComponent(outputText)}`)

test('results: snake_case keys become camelCase at every depth, null becomes undefined', () => {
  const rows = [
    [null, undefined],
    ['text', 'text'],
    [3, 3],
    [{ file_path: null, filename: 'a.epub' }, { filePath: undefined, filename: 'a.epub' }],
    [
      [{ session_id: 's', is_favorite: true, tags: ['a_b'] }],
      [{ sessionId: 's', isFavorite: true, tags: ['a_b'] }],
    ],
    [{ outer_key: { inner_key_2: 1 } }, { outerKey: { innerKey2: 1 } }],
    [[1, null, 2], [1, null, 2]],
  ]
  for (const [input, expected] of rows) assert.deepEqual(toCamel(input), expected, JSON.stringify(input))
})

test('requests: camelCase keys become snake_case, undefined becomes null', () => {
  assert.deepEqual(
    toSnake({ pdfPath: '/b.pdf', ebookAuthor: undefined, startPage: 1, formulas: { abc123: 'x' } }),
    { pdf_path: '/b.pdf', ebook_author: null, start_page: 1, formulas: { abc123: 'x' } },
  )
  const settings = { openFolderAfterConversion: true, kindleEmail: undefined, networkTimeout: 60 }
  assert.deepEqual(toCamel(toSnake(settings)), settings)
})
