// Step 2's renderer under Xvfb: 200 formulas (80 inline, 60 display with
// fractions, roots, sums and integrals, 30 matrices of 3x3 to 8x8, 30
// equations of 150 to 400 characters) after a warm-up batch, in the render
// harness. Per run: formulas per second from "start" to "done", the time of
// each stage (from Step 2's timeline) and the peak RSS of the renderer
// window's page process, with its RSS after 100 formulas and at the end.
//
//   node bench/formula_render.mjs BUILD_DIR [RUNS]
import { spawn } from 'node:child_process'
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

const buildDir = process.argv[2] ?? 'build'
const runs = Number(process.argv[3] ?? 3)
const harness = join(buildDir, 'src/platform/nimbrel-render')

function formulas() {
  const list = []
  for (let i = 0; i < 80; i++) list.push({ latex: `x_{${i}}^2 + \\alpha_${i % 10} y`, is_block: false })
  const display = [
    (i) => `\\frac{a_{${i}} + b}{c - d^{${i}}}`,
    (i) => `\\sqrt[3]{x^{${i}} + \\sqrt{y + ${i}}}`,
    (i) => `\\sum_{k=0}^{${i + 5}} \\binom{n}{k} x^k`,
    (i) => `\\int_0^{${i + 1}} e^{-t^2}\\,dt`,
  ]
  for (let i = 0; i < 60; i++) list.push({ latex: display[i % 4](i), is_block: true })
  for (let i = 0; i < 30; i++) {
    const n = 3 + (i % 6)
    const rows = Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => `a_{${r}${c}}`).join(' & '))
    list.push({ latex: `\\begin{pmatrix}${rows.join(' \\\\ ')}\\end{pmatrix}`, is_block: true })
  }
  for (let i = 0; i < 30; i++) {
    const target = 150 + Math.round((250 * i) / 29)
    let latex = 'f(x) = '
    for (let k = 0; latex.length < target; k++) latex += `\\frac{x^{${k}}}{${k + 1}!} + `
    list.push({ latex: latex.slice(0, target).replace(/[+\\{}]*$/, ''), is_block: true })
  }
  return list
}

// The renderer window's page process. Chromium forks its page processes
// from its zygote without a new command line, so a page process reads as
// "QtWebEngineProcess --type=zygote" and is told from the zygote (a child of
// the harness) by its place: further down the harness's process tree. The
// harness has one window; a spare page process Chromium keeps warm holds no
// page, so the largest one is the window's. Its RSS in bytes, 0 while there
// is none.
async function readStatus(pid) {
  const status = await readFile(`/proc/${pid}/status`, 'utf8')
  return { ppid: Number(/PPid:\s+(\d+)/.exec(status)[1]), rss: Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0) * 1024 }
}

// How many steps up the parent chain `ancestor` is; 0 when it is not there.
async function depthBelow(pid, ancestor) {
  for (let hops = 0; pid > 1 && hops < 16; hops++) {
    if (pid === ancestor) return hops
    pid = (await readStatus(pid)).ppid
  }
  return 0
}

async function rendererRss(harnessPid) {
  let largest = 0
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    try {
      const cmdline = await readFile(`/proc/${entry}/cmdline`, 'utf8')
      if (!cmdline.includes('QtWebEngineProcess')) continue
      const type = /--type=([a-z-]+)/.exec(cmdline)?.[1]
      if (type !== 'renderer' && type !== 'zygote') continue
      if ((await depthBelow(Number(entry), harnessPid)) < 2) continue
      largest = Math.max(largest, (await readStatus(entry)).rss)
    } catch {
      // gone meanwhile
    }
  }
  return largest
}

async function runOnce(list) {
  const scratch = await mkdtemp(join(tmpdir(), 'nimbrel-render-bench-'))
  await writeFile(join(scratch, 'formulas.json'), JSON.stringify(list))
  const env = {
    ...process.env,
    HOME: scratch,
    XDG_DATA_HOME: join(scratch, 'data'),
    QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    LIBGL_ALWAYS_SOFTWARE: '1',
  }
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1'
  const child = spawn(harness, ['--work-dir', join(scratch, 'work'), '--formulas', join(scratch, 'formulas.json'), '--warm-up', '20'], {
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  const lines = []
  let partial = ''
  child.stderr.on('data', (chunk) => {
    partial += chunk
    const parts = partial.split('\n')
    partial = parts.pop()
    for (const text of parts) if (text.startsWith('{')) lines.push({ ...JSON.parse(text), at: performance.now() })
  })
  let peak = 0
  let afterHundred = 0
  let atDone = 0
  let measuring = false
  let updates = 0
  let samples = 0
  const sampler = setInterval(async () => {
    if (!measuring || atDone) return
    const rss = await rendererRss(child.pid)
    if (rss > 0) samples++
    peak = Math.max(peak, rss)
  }, 100)
  const watcher = setInterval(async () => {
    measuring = lines.some((l) => l.warm_up)
    const measured = lines.filter((l) => l.event === 'formula-progress' && l.at > (lines.find((x) => x.warm_up)?.at ?? Infinity))
    const count = measured.filter((l) => l.payload.state === 'update').length
    if (count >= 100 && updates < 100) afterHundred = await rendererRss(child.pid)
    if (!atDone && measured.some((l) => l.payload.state === 'done')) atDone = await rendererRss(child.pid)
    updates = count
  }, 50)
  const code = await new Promise((resolve) => child.on('exit', resolve))
  clearInterval(sampler)
  clearInterval(watcher)
  const warmUpEnd = lines.find((l) => l.warm_up).at
  const measured = lines.filter((l) => l.at > warmUpEnd)
  const start = measured.find((l) => l.event === 'formula-progress' && l.payload.state === 'start')
  const done = measured.find((l) => l.event === 'formula-progress' && l.payload.state === 'done')
  const timeline = measured
    .filter((l) => l.log && l.message.startsWith('PDF timeline'))
    .map((l) => /\+([\d.]+)s: (.*)$/.exec(l.message).slice(1))
  const failed = measured.filter((l) => l.page_event && !l.payload.success).length
  // Per formula, as the harness sees it: from sending the request to the
  // page's reply, and from that reply to the next request (the back end's
  // share: delivery, the progress event, the next request).
  const requests = measured.filter((l) => l.event === 'render-formula')
  const replies = measured.filter((l) => l.page_event === 'formula-rendered')
  const roundTrips = requests.map((r, i) => (replies[i] ? replies[i].at - r.at : NaN)).filter((t) => t >= 0)
  const gaps = replies.map((r, i) => (requests[i + 1] ? requests[i + 1].at - r.at : NaN)).filter((t) => t >= 0)
  await rm(scratch, { recursive: true, force: true })
  return {
    code,
    perSecond: list.length / ((done.at - start.at) / 1000),
    timeline,
    peak,
    afterHundred,
    atDone,
    samples,
    roundTrip: median(roundTrips),
    roundTripSlowest: Math.max(...roundTrips),
    gap: median(gaps),
    failed,
  }
}

function median(values) {
  return [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]
}
const mib = (bytes) => `${(bytes / 1024 / 1024).toFixed(0)} MiB`

const list = formulas()
const results = []
for (let i = 0; i < runs; i++) results.push(await runOnce(list))
for (const [i, r] of results.entries()) {
  console.log(
    `run ${i + 1}: ${r.perSecond.toFixed(1)} formulas/s, page round trip ${r.roundTrip.toFixed(1)} ms (slowest ${r.roundTripSlowest.toFixed(0)} ms), back end between replies ${r.gap.toFixed(1)} ms, ` +
      `page process RSS peak ${mib(r.peak)} (${r.samples} samples), after 100 ${mib(r.afterHundred)}, at done ${mib(r.atDone)}, failed ${r.failed}, exit ${r.code}`,
  )
  if (r.samples === 0) console.log('  the page process was not found')
}
console.log(`median: ${median(results.map((r) => r.perSecond)).toFixed(1)} formulas/s (goal >= 20)`)
console.log(`median peak RSS of the page process: ${mib(median(results.map((r) => r.peak)))} (goal < 300 MiB)`)
console.log('stages of the median run (seconds since Step 2 began):')
const middle = results.find((r) => r.perSecond === median(results.map((x) => x.perSecond)))
for (const [seconds, label] of middle.timeline) console.log(`  +${seconds}s ${label}`)
