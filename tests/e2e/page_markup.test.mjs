// A book whose OCR text shows markup in prose, in code and in tables, beside
// markup that browsers run: converted through the Convert page against the
// stand-in services, paged, edited, saved, closed, reopened and exported in
// the real editor window.
import assert from 'node:assert/strict'
import { mkdir } from 'node:fs/promises'
import { join } from 'node:path'
import { test } from 'node:test'
import {
  eventually,
  openEpub,
  pageReady,
  pressCloseButton,
  viewableWindows,
  waitForWindows,
  withBookInEditor,
} from './harness.mjs'

const kManual = '/usr/share/doc/libtasn1-doc/libtasn1.pdf'
const kNbsp = '\u00a0'

// The OCR's answer for the first page, added to the text the PDF holds.
const kOcrMarkdown = `

## Markup in prose

A listing such as \`<a href="javascript:void(0)">link</a>\` or \`<img src="data:image/svg+xml;base64,PHN2Zz4=">\`, and prose that mentions data:image/png, onload = 5, "quotes", & and < with 40${kNbsp}m.

\`\`\`html
<a href="javascript:void(0)" onclick="go()">link</a>
<img src="data:image/svg+xml;base64,PHN2Zz4=">
\`\`\`

| code | text |
|------|------|
| \`onload = 5\` | "data:image/png" & < |

Active: <a href="jav&#x61;script:window.__pwned=1">first</a> <img src="x" onerror="window.__pwned=2"> <a href="javascript&colon;window.__pwned=3">second</a> <span style="background:url(https://example.com/x.png)">styled</span> <img src="y"/onerror="window.__pwned=4"> end.

<svg/onload=window.__pwned=5>

<iframe src="data:text/html,frame"></iframe>

<details/open/ontoggle=window.__pwned=6>toggle</details>
`

// Text the reader must see as typed.
const kTyped = [
  '<a href="javascript:void(0)">link</a>',
  '<img src="data:image/svg+xml;base64,PHN2Zz4=">',
  `data:image/png, onload = 5, "quotes", & and < with 40${kNbsp}m.`,
  '<a href="javascript:void(0)" onclick="go()">link</a>',
  '"data:image/png" & <',
]

// The "Active:" paragraph's own words, which must stay when its markup goes;
// its last picture is no tag to the markdown reader and reads as typed.
const kActiveWords = 'Active: first second styled <img src="y"/onerror="window.__pwned=4"> end.'

// The text of the paragraph that begins with "Active:", its white space
// collapsed, or what was found instead.
function activeParagraph(text) {
  const found = text.match(/Active:[^\n]*/)
  return found ? found[0].replace(/\s+/g, ' ').trim() : `no "Active:" paragraph in:\n${text}`
}

// What is active in the page as the browser built it.
function activeInPage(page) {
  return page.evaluate(() => {
    const found = []
    const kElements = 'script, style, iframe, frame, frameset, object, embed, form, base, meta, svg, math, link'
    for (const content of document.querySelectorAll('.preview-block-content')) {
      for (const element of content.querySelectorAll(kElements)) found.push(`<${element.localName}>`)
      for (const element of content.querySelectorAll('*')) {
        for (const { name, value } of element.attributes) {
          const lower = value.toLowerCase().replace(/[\s\u0000-\u001f]/g, '')
          if (name.startsWith('on') || /^(javascript|vbscript):/.test(lower) || lower.includes('url(')) {
            found.push(`${element.localName} ${name}=${value}`)
          }
          if ((name === 'href' || name === 'src') && lower.startsWith('data:') && !/^data:image\//.test(lower)) {
            found.push(`${element.localName} ${name}=${value}`)
          }
        }
      }
    }
    return found
  })
}

const artifacts = process.env.NIMBREL_E2E_ARTIFACTS ?? '/tmp'

test('markup in prose reads as typed and saves; markup that runs never reaches the editor or the book', async () => {
  const conversion = { pdf: kManual, pagesText: '36 pages', from: 1, to: 3, ocr: { append_markdown: kOcrMarkdown } }
  await withBookInEditor(conversion, async ({ app, main, editor, exportDir }) => {
    await editor.evaluate(() => {
      window.__violations = []
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`),
      )
    })
    const paper = editor.locator('.preview-block-content').first()
    await paper.waitFor()
    const next = editor.getByRole('button', { name: 'Next page' })
    const previous = editor.getByRole('button', { name: 'Previous page' })
    const pageBox = editor.getByRole('spinbutton', { name: 'Page number' })
    const shown = async () => Number(await pageBox.inputValue())

    // Forward and back: every save passes, and page 1 is drawn again with the
    // policy watching.
    for (const [button, number] of [[next, 2], [next, 3], [previous, 2], [previous, 1]]) {
      await button.click()
      await eventually(shown, number, 10_000)
    }
    const pageText = await editor.evaluate(() =>
      [...document.querySelectorAll('.preview-block-content')].map((e) => e.textContent).join('\n'),
    )
    for (const typed of kTyped) assert.ok(pageText.includes(typed), `${typed}\n---\n${pageText}`)
    assert.equal(activeParagraph(pageText), kActiveWords)
    assert.deepEqual(await activeInPage(editor), [])
    for (const zoom of ['50%', '100%', '200%']) {
      await editor.getByRole('combobox', { name: 'Page zoom scale' }).selectOption({ label: zoom })
      await editor.waitForTimeout(300)
      await mkdir(artifacts, { recursive: true })
      await editor.screenshot({ path: join(artifacts, `page-markup-${zoom.replace('%', '')}.png`) })
    }
    await editor.getByRole('combobox', { name: 'Page zoom scale' }).selectOption({ label: '100%' })

    // An edit by the editor's own action, then "Save".
    const prose = editor.locator('section.preview-block', { hasText: 'and prose that mentions' })
    await prose.click()
    const tools = editor.getByRole('toolbar', { name: 'Paragraph tools' })
    await tools.getByRole('button', { name: 'Delete' }).click()
    await tools.getByRole('button', { name: 'Restore' }).waitFor()
    await tools.getByRole('button', { name: 'Restore' }).click()
    await tools.getByRole('button', { name: 'Delete' }).waitFor()
    await editor.getByRole('button', { name: 'Save' }).click()
    await editor.locator('.preview-draft-saved', { hasText: 'Saved' }).waitFor()
    assert.equal(await editor.getByRole('alert').count(), 0)

    // Nothing active reached the page: its policy had nothing to refuse.
    assert.deepEqual(await editor.evaluate(() => window.__violations), [])

    // Close, reopen from the Library, and the page reads the same.
    const frame = (await viewableWindows(app.display)).find((x) => x.name === 'Nimbrel Editor')
    await pressCloseButton(app.display, frame.id)
    await waitForWindows(app.display, (w) => w.every((x) => x.name !== 'Nimbrel Editor'))
    assert.equal(await editor.evaluate(() => 1).catch(() => 'closed'), 'closed')
    await main.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name: 'Library' }).click()
    await main.locator('.history-row').first().getByRole('button', { name: 'Edit' }).click()
    editor = await app.page('preview')
    await pageReady(editor)
    await editor.getByText('of 3').waitFor()
    const reopened = await editor.evaluate(() =>
      [...document.querySelectorAll('.preview-block-content')].map((e) => e.textContent).join('\n'),
    )
    for (const typed of kTyped) assert.ok(reopened.includes(typed), typed)
    assert.equal(activeParagraph(reopened), kActiveWords)
    assert.deepEqual(await activeInPage(editor), [])

    assert.equal(await editor.evaluate(() => window.__pwned), undefined)

    await editor.getByRole('button', { name: 'Export EPUB' }).click()
    await waitForWindows(app.display, (w) => w.every((x) => x.name !== 'Nimbrel Editor'), 60_000)
    const books = join(exportDir, 'libtasn1.epub')
    const { check, names, entry } = await openEpub(books)
    assert.equal(check.code, 0, check.output)
    assert.match(check.output, /No errors or warnings detected/)
    const chapters = (await Promise.all(names.filter((n) => /chapter_\d{3}\.xhtml$/.test(n)).map(entry))).join('\n')
    const asText = chapters
      .replace(/<[^>]*>/g, '')
      .replaceAll('&lt;', '<')
      .replaceAll('&gt;', '>')
      .replaceAll('&#160;', kNbsp)
      .replaceAll('&amp;', '&')
    for (const typed of kTyped) assert.ok(asText.includes(typed), typed)
    assert.equal(activeParagraph(asText), kActiveWords)
    const tags = chapters.match(/<[a-zA-Z][^>]*>/g) ?? []
    const active = tags.filter(
      (tag) =>
        /^<(script|style|iframe|frame|object|embed|form|base|svg|math)\b/i.test(tag) ||
        /\son[a-z]+\s*=/i.test(tag) ||
        /(href|src)="\s*(javascript|vbscript|data:(?!image\/))/i.test(tag) ||
        /url\(/i.test(tag),
    )
    assert.deepEqual(active, [])
  })
})
