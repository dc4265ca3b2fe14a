// Step 2 in the real renderer window: the render harness stores a pending
// conversion, the page typesets and captures each formula, the back end saves
// and places the pictures. The page is reached over remote debugging before
// the batch starts, so a test can wrap what the page sends.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync } from 'node:fs'
import { mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, test } from 'node:test'
import { launchApp } from './harness.mjs'
import { countPixels, decodePng, differingShare, inkBox } from './png.mjs'

const kRender = process.env.NIMBREL_RENDER
const kGolden = new URL('./golden/', import.meta.url)

const scratches = []
after(() => Promise.all(scratches.map((dir) => rm(dir, { recursive: true, force: true }))))

const hash = (latex) => createHash('sha256').update(latex, 'utf8').digest('hex')

// Runs the harness on `formulas` ({latex, is_block}); `beforeStart(page)`
// runs once the page is ready and before the first formula goes out.
async function render(formulas, { args = [], beforeStart } = {}) {
  const scratch = await mkdtemp(join(tmpdir(), 'nimbrel-render-e2e-'))
  scratches.push(scratch)
  const work = join(scratch, 'work')
  const go = join(scratch, 'go')
  const list = join(scratch, 'formulas.json')
  await writeFile(list, JSON.stringify(formulas))
  const app = await launchApp({
    executable: kRender,
    args: ['--work-dir', work, '--formulas', list, '--open-first', go, ...args],
  })
  try {
    const page = await app.pageWhere((url) => url.endsWith('/formula-renderer.html'))
    await page.waitForFunction(() => window.__NIMBREL__ !== undefined)
    if (beforeStart) await beforeStart(page)
    await writeFile(go, '')
    assert.equal(await app.exitCode(180_000), 0, app.output())
    const lines = app
      .stderrLines()
      .filter((l) => l.text.startsWith('{'))
      .map((l) => ({ ...JSON.parse(l.text), at: l.at }))
    const files = []
    const walk = async (dir) => {
      for (const entry of await readdir(dir, { withFileTypes: true })) {
        if (entry.isDirectory()) await walk(join(dir, entry.name))
        else files.push(join(dir, entry.name).slice(work.length + 1))
      }
    }
    await walk(work)
    return {
      markdown: app.stdout(),
      progress: lines.filter((l) => l.event === 'formula-progress'),
      replies: lines.filter((l) => l.page_event === 'formula-rendered').map((l) => l.payload),
      logs: lines.filter((l) => l.log).map((l) => l.message),
      closed: lines.find((l) => l.renderer_window),
      files,
      work,
      saved: existsSync(join(work, 'formulas.json'))
        ? JSON.parse(await readFile(join(work, 'formulas.json'), 'utf8'))
        : [],
    }
  } finally {
    await app.close()
  }
}

const progressText = (run) => run.progress.map((p) => `${p.payload.state} ${p.payload.current}/${p.payload.total}`)

test('each formula comes back as a trimmed PNG of the reply size, or as its LaTeX', async () => {
  const long = `E = ${Array.from({ length: 30 }, (_, i) => `a_{${i}} x^{${i}}`).join(' + ')}`
  // The golden pictures prove the fonts: without them glyphs fall back.
  const rows = [
    { what: 'fraction', latex: '\\frac{a}{b}', is_block: true, golden: 'frac' },
    { what: 'root', latex: '\\sqrt{x^2+1}', is_block: false, golden: 'sqrt' },
    { what: 'overline', latex: '\\overline{AB}', is_block: false, golden: 'overline' },
    { what: 'delimiters', latex: '\\left(\\frac{x}{2}\\right)', is_block: true, golden: 'left-right' },
    { what: 'inline', latex: 'a^2+b^2=c^2', is_block: false },
    { what: 'display', latex: '\\int_0^1 x^2\\,dx = \\frac{1}{3}', is_block: true },
    { what: 'matrix', latex: '\\begin{pmatrix}1&2&3\\\\4&5&6\\\\7&8&9\\end{pmatrix}', is_block: true },
    { what: 'long', latex: long, is_block: true },
    { what: 'unknown command', latex: '\\unknowncommand{x}', is_block: false, errorColour: true },
    { what: 'expansion loop', latex: '\\def\\x{\\x\\x}\\x', is_block: false, errorColour: true },
    { what: 'empty', latex: '', is_block: false, transparent: true },
    { what: 'huge', latex: '\\rule{5000em}{1em}', is_block: true, tooLarge: true },
    // KaTeX pins a tag to the right edge of the display: on a picture only
    // as wide as the formula it would lie over the formula's end.
    { what: 'untagged', latex: 'x = \\sqrt{\\pi}', is_block: true },
    { what: 'tagged', latex: 'x = \\sqrt{\\pi} \\tag{2.1}', is_block: true, tagOf: 'untagged' },
    // The number of an equation comes from a ::before rule: drawn once, as
    // the same tag written out would be.
    { what: 'tag 1', latex: 'a = b \\tag{1}', is_block: true },
    { what: 'numbered equation', latex: '\\begin{equation} a = b \\end{equation}', is_block: true, looksLike: 'tag 1' },
  ]
  assert.ok(long.length >= 150, 'a long equation')
  const run = await render(rows.map(({ latex, is_block }) => ({ latex, is_block })))
  const n = rows.length
  assert.deepEqual(progressText(run), [
    `start 0/${n}`,
    ...rows.map((_, i) => `update ${i + 1}/${n}`),
    `done ${n}/${n}`,
  ])
  assert.equal(run.replies.length, n)
  assert.equal(run.closed.renderer_window, 'closed', 'the window goes after the batch')
  assert.ok(!run.files.some((f) => f.includes('.tmp')), `no temporary file: ${run.files}`)

  for (const [i, row] of rows.entries()) {
    const reply = run.replies[i]
    if (row.tooLarge) {
      assert.equal(reply.success, false, row.what)
      assert.match(reply.error, /^Formula too large to render \(\d+x\d+ px\)$/, row.what)
      assert.ok(run.markdown.includes(`$$${row.latex}$$`), `${row.what} comes back as LaTeX`)
      assert.ok(!existsSync(join(run.work, 'math_images', `formula_${hash(row.latex)}.png`)))
      continue
    }
    assert.equal(reply.success, true, `${row.what}: ${reply.error}`)
    const file = join(run.work, 'math_images', `formula_${hash(row.latex)}.png`)
    const png = decodePng(await readFile(file))
    assert.deepEqual([png.width, png.height], [reply.width, reply.height], `${row.what}: IHDR is the reply's size`)
    const saved = run.saved.find((r) => r.hash === hash(row.latex))
    assert.deepEqual([saved.width, saved.height], [png.width, png.height], row.what)
    assert.ok(run.markdown.includes(`math_images/formula_${hash(row.latex)}.png`), row.what)
    const ink = inkBox(png)
    if (row.transparent) {
      assert.equal(ink, null, `${row.what}: no ink`)
      assert.equal(countPixels(png, (r, g, b, a) => a !== 0), 0, `${row.what}: transparent`)
      assert.ok(png.width >= 144 && png.height >= 144, `${row.what}: untrimmed (${png.width}x${png.height})`)
      continue
    }
    assert.deepEqual(
      [ink.left, ink.top, png.width - 1 - ink.right, png.height - 1 - ink.bottom],
      [3, 3, 3, 3],
      `${row.what}: ink inside a 3-pixel margin`,
    )
    const red = countPixels(png, (r, g, b, a) => a > 200 && r > 150 && g < 90 && b < 90)
    if (row.errorColour) assert.ok(red > 20, `${row.what}: drawn in the error colour`)
    else assert.equal(red, 0, `${row.what}: no error colour`)
    if (row.golden) {
      const goldenFile = new URL(`${row.golden}.png`, kGolden)
      if (process.env.NIMBREL_UPDATE_GOLDEN) await writeFile(goldenFile, await readFile(file))
      const golden = decodePng(await readFile(goldenFile))
      assert.ok(
        differingShare(png, golden) < 0.01,
        `${row.what}: matches the golden picture (${png.width}x${png.height} vs ${golden.width}x${golden.height})`,
      )
    }
  }
  for (const row of rows.filter((r) => r.tagOf)) {
    const picture = async (latex) => decodePng(await readFile(join(run.work, 'math_images', `formula_${hash(latex)}.png`)))
    const tagged = await picture(row.latex)
    const plain = await picture(rows.find((r) => r.what === row.tagOf).latex)
    // Past the end of the formula's own ink come clear columns, then the tag.
    const clear = (x) => {
      for (let y = 0; y < tagged.height; y++) {
        const i = (y * tagged.width + x) * 4
        if (tagged.rgba[i + 3] > 2 && Math.min(tagged.rgba[i], tagged.rgba[i + 1], tagged.rgba[i + 2]) < 250) return false
      }
      return true
    }
    let gap = 0
    for (let x = plain.width - 3; x < tagged.width && !(gap > 0 && !clear(x)); x++) if (clear(x)) gap++
    assert.ok(tagged.width > plain.width + 100, `${row.what}: the tag adds its width (${tagged.width} vs ${plain.width})`)
    assert.ok(gap >= 30, `${row.what}: clear space between the formula and its tag (${gap} columns)`)
  }
  for (const row of rows.filter((r) => r.looksLike)) {
    const picture = async (latex) => decodePng(await readFile(join(run.work, 'math_images', `formula_${hash(latex)}.png`)))
    const numbered = await picture(row.latex)
    const written = await picture(rows.find((r) => r.what === row.looksLike).latex)
    const inked = (png) => countPixels(png, (r, g, b, a) => a > 128)
    assert.ok(Math.abs(numbered.width - written.width) <= 4, `${row.what}: ${numbered.width} vs ${written.width} wide`)
    assert.ok(Math.abs(inked(numbered) / inked(written) - 1) < 0.05, `${row.what}: as much ink as ${row.looksLike}`)
  }
  assert.ok(run.markdown.includes('class="math-inline"'))
  assert.ok(run.markdown.includes('class="math-display'))
})

// Wraps the page's event emit: `decide(n)` for the n-th reply (1-based)
// says 'drop', 'close' (send it, then close the own window) or 'send'.
async function wrapReplies(page, rule) {
  await page.evaluate((ruleText) => {
    const decide = new Function('n', `return (${ruleText})(n)`)
    const events = window.__NIMBREL__.event
    const emit = events.emit
    let n = 0
    events.emit = async (name, payload) => {
      if (name !== 'formula-rendered') return emit(name, payload)
      const action = decide(++n)
      if (action === 'drop') return undefined
      await emit(name, payload)
      if (action === 'close') await (await window.__NIMBREL__.window.getCurrentWindow()).close()
      return undefined
    }
  }, rule.toString())
}

test('a reply that never comes times out, and the next formulas still render', async () => {
  const formulas = ['a', 'b', 'c', 'd'].map((latex) => ({ latex, is_block: false }))
  const run = await render(formulas, {
    args: ['--reply-timeout-ms', '3000'],
    beforeStart: (page) => wrapReplies(page, (n) => (n === 2 ? 'drop' : 'send')),
  })
  assert.deepEqual(progressText(run), ['start 0/4', 'update 1/4', 'update 2/4', 'update 3/4', 'update 4/4', 'done 4/4'])
  const update1 = run.progress[1].at
  const update2 = run.progress[2].at
  assert.ok(update2 - update1 >= 2900, `waited ${update2 - update1} ms for the dropped reply`)
  assert.ok(run.logs.includes('Formula 2/4 not rendered: Formula rendering timeout (60s exceeded)'), run.logs.join('\n'))
  assert.ok(run.markdown.includes('$b$'), run.markdown)
  for (const latex of ['a', 'c', 'd']) assert.ok(run.markdown.includes(`formula_${hash(latex)}.png`), latex)
})

test('a renderer that stops answering ends the batch after two time-outs', async () => {
  const formulas = Array.from({ length: 6 }, (_, i) => ({ latex: `x_${i}`, is_block: false }))
  const run = await render(formulas, {
    args: ['--reply-timeout-ms', '1000'],
    beforeStart: (page) => wrapReplies(page, () => 'drop'),
  })
  const elapsed = run.progress.at(-1).at - run.progress[0].at
  assert.ok(elapsed < 4000, `the batch took ${elapsed} ms`)
  assert.equal(progressText(run).at(-1), 'done 6/6')
  assert.equal(run.logs.filter((l) => l.endsWith('Formula rendering timeout (60s exceeded)')).length, 2)
  assert.equal(run.logs.filter((l) => l.endsWith('Formula renderer is not responding')).length, 4)
  assert.equal(run.files.length, 0, `nothing saved: ${run.files}`)
  for (const f of formulas) assert.ok(run.markdown.includes(`$${f.latex}$`))
})

test('the page closing its window mid-batch ends Step 2 at once, keeping what rendered', async () => {
  const formulas = Array.from({ length: 50 }, (_, i) => ({ latex: `y^{${i}}`, is_block: i % 2 === 0 }))
  const run = await render(formulas, { beforeStart: (page) => wrapReplies(page, (n) => (n === 10 ? 'close' : 'send')) })
  assert.equal(progressText(run).at(-1), 'done 50/50')
  const tenth = run.progress.find((p) => p.payload.state === 'update' && p.payload.current === 10)
  const done = run.progress.at(-1)
  assert.ok(done.at - tenth.at < 1000, `Step 2 went on for ${done.at - tenth.at} ms after the window closed`)
  const images = run.files.filter((f) => f.startsWith('math_images/'))
  assert.ok(images.length >= 10 && images.length <= 11, `${images.length} pictures`)
  assert.ok(!run.files.some((f) => f.includes('.tmp')), `no temporary file: ${run.files}`)
  const restored = formulas.filter((f) => run.markdown.includes(f.is_block ? `$$${f.latex}$$` : `$${f.latex}$`))
  assert.equal(restored.length + images.length, 50)
  assert.ok(run.logs.some((l) => l.endsWith('Formula renderer window closed')), run.logs.join('\n'))
})
