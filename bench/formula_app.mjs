// Step 2 inside the real application, beside the render harness on the same
// formulas. The application converts pages 6-10 of a real manual from the
// Convert page with "Extract math formulas" against the stand-in services,
// whose OCR answer carries 120 formulas mixed as on a LaTeX manual's pages
// (inline symbols, displays with \left( ... \right), aligned blocks,
// matrices, cases). The formulas the application extracted (formulas.json in
// its work folder) then go through nimbrel-render. Each run is cold: a fresh
// application and its first conversion, a fresh harness.
//
// Per formula: the "Batch render duration" over the batch's formulas; the
// renderer window's start ("Creating hidden formula renderer window..." to
// "Formula renderer ready") is counted apart. Inside the renderer page the
// time from a request's arrival to its reply is the page's share; the rest
// of a formula's cycle (request to request) is the event path and the back
// end. The pictures of both are compared byte for byte.
//
// With a second build folder, that build's application and harness run in
// the same rounds (before and after a change).
//
//   node bench/formula_app.mjs RUNS [OTHER_BUILD_DIR]   (see formula_app.sh)
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { loadAverage, median } from './bench_util.mjs'
import { dropFiles, homeWithLandingRoot, launchApp, pageReady, startFakeServices } from '../tests/e2e/harness.mjs'

const kManual = '/usr/share/doc/libtasn1-doc/libtasn1.pdf'
const runs = Number(process.argv[2] ?? 3)
const builds = [{ name: 'this build', app: process.env.NIMBREL_APP, harness: process.env.NIMBREL_RENDER }]
if (process.argv[3]) {
  const other = resolve(process.argv[3])
  builds.push({ name: other, app: join(other, 'src/platform/nimbrel'), harness: join(other, 'src/platform/nimbrel-render') })
}

// Many short inline symbols, fewer displays, a few heavy blocks; 120
// formulas, all different.
function formulaMarkdown() {
  const inline = [
    (i) => `x_{${i}}`,
    (i) => `\\alpha_{${i}} + \\beta`,
    (i) => `n^{${i + 2}}`,
    (i) => `O(n \\log n + ${i})`,
    (i) => `\\mathbb{R}^{${i + 1}}`,
    (i) => `a_{${i}} \\le b_{${i}}`,
    (i) => `\\sqrt{${i + 2}}`,
    (i) => `\\frac{1}{${i + 2}}`,
    (i) => `f(x_{${i}})`,
    (i) => `\\sum_{k=1}^{${i + 3}} k`,
  ]
  const display = [
    (i) => `\\left( \\frac{a_{${i}} + b}{c} \\right)^{2} = \\frac{(a_{${i}} + b)^2}{c^2}`,
    (i) => `\\left[ \\int_0^{${i + 1}} f(t)\\,dt \\right] \\le \\left| \\sum_{k=0}^{${i + 2}} c_k \\right|`,
    (i) => `\\left\\{ x \\in \\mathbb{R} : x^{${i + 2}} > ${i} \\right\\}`,
    (i) => `\\lim_{n \\to \\infty} \\left( 1 + \\frac{${i + 1}}{n} \\right)^{n} = e^{${i + 1}}`,
    (i) => `\\sum_{k=0}^{n} \\binom{n}{k} x^{k} y^{n-k} = (x + y)^{n} + ${i}`,
  ]
  const aligned = (i) =>
    `\\begin{aligned} f_{${i}}(x) &= (x + ${i})^2 \\\\ &= x^2 + ${2 * i}x + ${i * i} \\\\ g(x) &= \\frac{f_{${i}}(x)}{x + 1} \\end{aligned}`
  const matrix = (i) => {
    const n = 2 + (i % 3)
    const rows = Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => `a_{${r}${c}}^{${i}}`).join(' & '))
    return `A_{${i}} = \\begin{pmatrix} ${rows.join(' \\\\ ')} \\end{pmatrix}`
  }
  const cases = (i) =>
    `|x|_{${i}} = \\begin{cases} x & \\text{if } x \\ge ${i} \\\\ -x & \\text{otherwise} \\end{cases}`

  const paragraphs = []
  for (let i = 0; i < 30; i++) {
    const first = inline[i % inline.length](i)
    const second = inline[(i + 3) % inline.length](i + 30)
    paragraphs.push(`Let $${first}$ be given and take $${second}$ as in the previous section.`)
    if (i < 25) paragraphs.push(`$$${display[i % display.length](i)}$$`)
    if (i < 15) paragraphs.push(`$$${aligned(i)}$$`)
    if (i < 15) paragraphs.push(`$$${matrix(i)}$$`)
    if (i < 5) paragraphs.push(`$$${cases(i)}$$`)
  }
  return `\n\n${paragraphs.join('\n\n')}\n`
}

// "19.5s", "950.25ms", "12µs", "800ns" in seconds.
function durationSeconds(text) {
  const match = /^([\d.]+)(s|ms|µs|ns)$/.exec(text)
  return match ? Number(match[1]) / { s: 1, ms: 1e3, µs: 1e6, ns: 1e9 }[match[2]] : NaN
}

// The batch's figures from its log messages ({at, text}). The duration is
// read, not the average, which is logged with three significant digits or
// three decimals depending on the build.
function batchFigures(messages) {
  const find = (pattern) => messages.map((m) => pattern.exec(m.text)).find(Boolean)
  const count = find(/Rendering (\d+) formulas with concurrency limit/)
  const duration = find(/Batch render duration: (\S+) \(avg [\d.]+s\/formula/)
  const completed = find(/Batch rendering completed: (\d+) succeeded, (\d+) failed/)
  const created = messages.find((m) => m.text.includes('Creating hidden formula renderer window...'))
  const ready = messages.find((m) => m.text === 'Formula renderer ready')
  if (!count || !duration) throw new Error(`no batch in the log:\n${messages.map((m) => m.text).join('\n')}`)
  const seconds = durationSeconds(duration[1])
  const total = Number(count[1])
  return {
    total,
    seconds,
    perFormula: seconds / total,
    failed: completed ? Number(completed[2]) : NaN,
    start: created && ready ? (ready.at - created.at) / 1000 : NaN,
  }
}

// spdlog's "[2024-05-01 12:00:00.123] [target] [level] text" lines.
function logMessages(text) {
  return text
    .split('\n')
    .map((line) => /^\[(\d{4}-\d\d-\d\d) (\d\d:\d\d:\d\d\.\d{3})\] \[[^\]]+\] \[[a-z]+\] (.*)$/.exec(line))
    .filter(Boolean)
    .map(([, day, time, message]) => ({ at: Date.parse(`${day}T${time}Z`), text: message }))
}

// Watches the renderer page from the moment it appears: when each request
// arrived over the web channel and when its reply went out. Read every half
// second, since the window closes two seconds after its batch.
function tracePage(app) {
  const arrivals = []
  const replies = []
  let stopped = false
  const watching = (async () => {
    let page
    while (!stopped && !page) {
      page = app.pages().find((p) => p.url().endsWith('/formula-renderer.html'))
      if (!page) await new Promise((r) => setTimeout(r, 20))
    }
    if (!page) return
    try {
      await page.waitForFunction(() => window.__NIMBREL__ !== undefined && window.qt?.webChannelTransport?.onmessage)
      await page.evaluate(() => {
        window.__formulaTrace = { arrivals: [], replies: [] }
        const transport = window.qt.webChannelTransport
        const receive = transport.onmessage
        transport.onmessage = (message) => {
          if (typeof message.data === 'string' && message.data.includes('"render-formula"')) {
            window.__formulaTrace.arrivals.push(performance.now())
          }
          return receive.call(transport, message)
        }
        const events = window.__NIMBREL__.event
        const emit = events.emit
        events.emit = (name, payload) => {
          if (name === 'formula-rendered') window.__formulaTrace.replies.push(performance.now())
          return emit(name, payload)
        }
      })
      while (!stopped) {
        const taken = await page.evaluate(() => {
          const trace = window.__formulaTrace
          window.__formulaTrace = { arrivals: [], replies: [] }
          return trace
        })
        arrivals.push(...taken.arrivals)
        replies.push(...taken.replies)
        await new Promise((r) => setTimeout(r, 500))
      }
    } catch {
      // the window has closed
    }
  })()
  return async () => {
    stopped = true
    await watching
    const pageShare = []
    const cycle = []
    for (let i = 0; i < arrivals.length; i++) {
      const next = i + 1 < arrivals.length ? arrivals[i + 1] : Infinity
      const reply = replies.find((t) => t >= arrivals[i] && t <= next)
      if (reply !== undefined) pageShare.push(reply - arrivals[i])
      if (next !== Infinity) cycle.push(next - arrivals[i])
    }
    return { page: median(pageShare), cycle: median(cycle), seen: arrivals.length }
  }
}

// latex -> base64 picture, from a formulas.json.
async function pictures(file) {
  return new Map(JSON.parse(await readFile(file, 'utf8')).map((record) => [record.latex, record.svg]))
}

async function inApplication(build, markdown) {
  const fake = await startFakeServices({ ocr: { append_markdown: markdown } })
  const home = await homeWithLandingRoot(fake.root)
  const app = await launchApp({ home, app: build.app })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const page = main.locator('section.page-convert')
    const drop = await dropFiles(app, 'Nimbrel', kManual)
    if (drop.code !== 0) throw new Error(`the drop failed (${drop.code}): ${drop.stderr}`)
    await page.getByText('36 pages', { exact: true }).waitFor()
    await page.getByLabel('Page range').check()
    await page.getByLabel('From').fill('6')
    await page.getByLabel('to', { exact: true }).fill('10')
    await page.getByLabel('Extract math formulas').check()
    const trace = tracePage(app)
    await page.getByRole('button', { name: 'Convert', exact: true }).click()
    await page.getByText('Your PDF is ready to review', { exact: true }).waitFor({ timeout: 300_000 })
    const figures = batchFigures(logMessages(await app.logText()))
    const sessions = join(app.dataDir, 'preview_sessions')
    const [session] = await readdir(sessions)
    const saved = join(sessions, session, 'formulas.json')
    const formulas = JSON.parse(await readFile(saved, 'utf8')).map(({ latex, is_block }) => ({ latex, is_block }))
    return { ...figures, trace: await trace(), formulas, pictures: await pictures(saved) }
  } finally {
    await app.close()
    await fake.stop()
  }
}

async function inHarness(build, formulas) {
  const scratch = await mkdtemp(join(tmpdir(), 'nimbrel-formula-app-'))
  try {
    const list = join(scratch, 'formulas.json')
    await writeFile(list, JSON.stringify(formulas))
    const work = join(scratch, 'work')
    const app = await launchApp({ executable: build.harness, args: ['--work-dir', work, '--formulas', list] })
    try {
      const trace = tracePage(app)
      const code = await app.exitCode(300_000)
      const traced = await trace()
      if (code !== 0) throw new Error(`nimbrel-render ended with ${code}\n${app.output()}`)
      const messages = app
        .stderrLines()
        .filter((l) => l.text.startsWith('{"log"'))
        .map((l) => ({ at: l.at, text: JSON.parse(l.text).message }))
      return { ...batchFigures(messages), trace: traced, pictures: await pictures(join(work, 'formulas.json')) }
    } finally {
      await app.close()
    }
  } finally {
    await rm(scratch, { recursive: true, force: true })
  }
}

// Pictures of `b` that differ from those of `a` for the same LaTeX.
const differing = (a, b) => [...a.keys()].filter((latex) => a.get(latex) !== b.get(latex)).length

const ms = (seconds) => `${(seconds * 1000).toFixed(0)} ms`
const rate = (r) => `${ms(r.perFormula)}/formula (${(1 / r.perFormula).toFixed(1)}/s)`
const share = (r) => `page ${r.trace.page.toFixed(0)} of ${r.trace.cycle.toFixed(0)} ms`

const markdown = formulaMarkdown()
const results = builds.map(() => [])
let reference
for (let run = 1; run <= runs; run++) {
  for (const [index, build] of builds.entries()) {
    const loadBefore = await loadAverage()
    const application = await inApplication(build, markdown)
    const harness = await inHarness(build, application.formulas)
    const loadAfter = await loadAverage()
    reference ??= application.pictures
    const row = { application, harness, ratio: application.perFormula / harness.perFormula }
    results[index].push(row)
    console.log(
      `run ${run}, ${build.name}: ${application.total} formulas; application ${rate(application)}, harness ${rate(harness)}, ` +
        `ratio ${row.ratio.toFixed(2)}; window start ${application.start.toFixed(2)} s / ${harness.start.toFixed(2)} s; ` +
        `${share(application)} / ${share(harness)}; failed ${application.failed} / ${harness.failed}; ` +
        `pictures differing from the harness ${differing(application.pictures, harness.pictures)}, from the first run ${differing(reference, application.pictures)}; ` +
        `load ${loadBefore} -> ${loadAfter}`,
    )
  }
}
for (const [index, build] of builds.entries()) {
  const rows = results[index]
  const perFormula = median(rows.map((r) => r.application.perFormula))
  console.log(
    `${build.name}, medians of ${rows.length} runs: application ${ms(perFormula)}/formula (${(1 / perFormula).toFixed(1)} formulas/s, goal >= 8), ` +
      `harness ${ms(median(rows.map((r) => r.harness.perFormula)))}/formula; application/harness ${median(rows.map((r) => r.ratio)).toFixed(2)} (goal <= 1.25); ` +
      `renderer window start ${median(rows.map((r) => r.application.start)).toFixed(2)} s in the application, ${median(rows.map((r) => r.harness.start)).toFixed(2)} s in the harness`,
  )
}
