// A screenshot of every window and state a user meets, for a person to look
// at after a change to the windows; not a test. Real manuals' pages go
// through the real road, read by the stand-in OCR service.
//
//   node tests/e2e/window_tour.mjs OUT_DIR [main,notice,update]
//
// With the environment of the end-to-end tests (NIMBREL_APP, NIMBREL_CMD,
// NIMBREL_TESTBUILD, NIMBREL_FAKE_SERVICES, NIMBREL_XDND_DROP), as absolute
// paths (the commands run in a temporary home): the README has the command.
// The manuals come from libtasn1-doc, r-doc-pdf and gnuplot-doc.
import { execFile } from 'node:child_process'
import { access, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import {
  dropFiles,
  homeWithLandingRoot,
  launchApp,
  nimbrelCmd,
  pageReady,
  startFakeServices,
  waitForWindows,
} from './harness.mjs'

const run = promisify(execFile)
const out = process.argv[2]
if (!out) throw new Error('usage: node window_tour.mjs OUT_DIR')
await mkdir(out, { recursive: true })
const shots = []
async function shot(page, name) {
  // Two frames: the page has drawn what the last step changed.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
  const file = join(out, `${name}.png`)
  await page.screenshot({ path: file })
  shots.push(file)
  console.log(file)
}
const pause = (ms) => new Promise((r) => setTimeout(r, ms))
const requestClose = (page) =>
  page.evaluate(() => setTimeout(() => window.__NIMBREL__.window.getCurrentWindow().then((w) => w.close()), 50))

// The manuals, each with the Debian package that brings it
// (scripts/packages/tools.txt), the pages shown and what the OCR service gives
// for a listing or a table on them (taken from the same page of the manual).
const kManuals = [
  {
    name: 'libtasn1',
    package: 'libtasn1-doc',
    pdf: '/usr/share/doc/libtasn1-doc/libtasn1.pdf',
    pages: [8, 9],
    append: `

\`\`\`
Usage: asn1Decoding [OPTION] DEFINITIONS ENCODED ASN1TYPE
Decodes DER data in ENCODED file, for the ASN1TYPE element
described in ASN.1 DEFINITIONS file, and print decoded structures.

  -b, --benchmark           perform a benchmark on decoding
  -s, --strict              use strict DER decoding
  -t, --no-time-strict      use strict DER decoding but not in time fields
  -h, --help                display this help and exit
  -v, --version             output version information and exit
\`\`\`
`,
  },
  {
    name: 'R-exts',
    package: 'r-doc-pdf',
    pdf: '/usr/share/doc/r-doc-pdf/manual/R-exts.pdf',
    pages: [12, 13],
    append: `

\`\`\`
Package: pkgname
Version: 0.5-1
Date: 2015-01-01
Title: My First Collection of Functions
Authors@R: c(person("Joe", "Developer", role = c("aut", "cre"),
                    email = "Joe.Developer@some.domain.net"),
             person("Pat", "Developer", role = "aut"),
             person("A.", "User", role = "ctb",
                    email = "A.User@whereever.net"))
Maintainer: Joe Developer <Joe.Developer@some.domain.net>
Depends: R (>= 3.1.0), nlme
License: GPL (>= 2)
URL: https://www.r-project.org, http://www.another.url
\`\`\`
`,
  },
  {
    name: 'gnuplot',
    package: 'gnuplot-doc',
    pdf: '/usr/share/doc/gnuplot/gnuplot.pdf',
    pages: [42, 43],
    append: `

| Symbol | Example | Explanation |
|--------|---------|-------------|
| ** | a**b | exponentiation |
| * | a*b | multiplication |
| / | a/b | division |
| % | a%b | * modulo |
| == | a==b | equality |
| != | a!=b | inequality |
| << | 0xff<<1 | left shift unsigned |
| >> | 0xff>>1 | right shift unsigned |
| && | a&&b | * logical AND |
| \\|\\| | a\\|\\|b | * logical OR |
| eq | A eq B | string equality |
`,
  },
]

// The manuals installed here; a missing one is left out with a line that names its package.
async function installedManuals() {
  const found = []
  for (const manual of kManuals) {
    if (await access(manual.pdf).then(() => true, () => false)) found.push(manual)
    else console.log(`skipping the ${manual.name} manual: no ${manual.pdf} (Debian package ${manual.package})`)
  }
  if (!found.length) throw new Error(`no manual to show: install ${kManuals.map((m) => m.package).join(', ')}`)
  return found
}

async function mainWindowTour() {
  const manuals = await installedManuals()
  const fake = await startFakeServices({ ocr: { images_per_page: 1 } })
  const home = await homeWithLandingRoot(fake.root)
  const app = await launchApp({ home })
  try {
    const main = await app.page('main')
    await pageReady(main)
    const nav = main.getByRole('navigation', { name: 'Main navigation' })
    const convertPage = main.locator('section.page-convert')
    await shot(main, 'main-convert-empty')
    await nav.getByRole('button', { name: 'Library' }).click()
    await pause(500)
    await shot(main, 'main-library-empty')
    await nav.getByRole('button', { name: 'Convert' }).click()

    await dropFiles(app, 'Nimbrel', manuals[0].pdf)
    await convertPage.getByText(/\d+ pages$/).first().waitFor()
    await shot(main, 'main-convert-file-chosen')
    await convertPage.getByLabel('Page range').check()
    await convertPage.getByLabel('From').fill('8')
    await convertPage.getByLabel('to', { exact: true }).fill('9')
    await shot(main, 'main-convert-page-range')
    // The formula switch turned on from the keyboard, with its focus ring.
    await convertPage.getByLabel('Extract math formulas').focus()
    await main.keyboard.press('Space')
    await pause(300)
    await shot(main, 'main-convert-formulas-on')
    await main.keyboard.press('Space')

    // Converting, then ready to review.
    await fake.scenario({ faults: [{ method: 'PUT', path: '/r2/upload/*', delay_ms: 3000 }], ocr: { images_per_page: 1 } })
    await convertPage.getByRole('button', { name: 'Convert', exact: true }).click()
    await convertPage.getByText('Uploading PDF...').waitFor()
    await shot(main, 'main-convert-converting')
    await convertPage.getByText('Your PDF is ready to review').waitFor({ timeout: 60_000 })
    await shot(main, 'main-convert-ready-to-review')
    const first = await app.page('preview')
    await first.getByRole('button', { name: 'Export EPUB' }).waitFor()
    await requestClose(first)
    await waitForWindows(app.display, (w) => !w.some((x) => x.name === 'Nimbrel Editor'))

    // Failed, with a service's long answer under the details.
    const answer = `<html><head><title>502 Bad Gateway</title></head><body>${'upstream connect error or disconnect/reset before headers. '.repeat(6)}</body></html>`
    await fake.scenario({ faults: [{ method: 'POST', path: '/api/jobs/*/ocr', status: 502, body: answer }] })
    await convertPage.getByRole('button', { name: 'Convert', exact: true }).click()
    const failure = convertPage.locator('.convert-result-error')
    await failure.waitFor({ timeout: 60_000 })
    await shot(main, 'main-convert-failed')
    await failure.getByRole('button', { name: 'Show error details' }).click()
    await shot(main, 'main-convert-failed-details')

    // The manuals' books, through the real road.
    for (const manual of manuals) {
      await fake.scenario({ ocr: { images_per_page: 1, append_markdown: manual.append } })
      const made = await nimbrelCmd(home, 'prepare_pdf_preview', {
        request: {
          pdf_path: manual.pdf,
          ebook_title: `${manual.name} manual`,
          start_page: manual.pages[0],
          end_page: manual.pages[1],
          render_formulas: false,
        },
      })
      if (made.code !== 0) throw new Error(`${manual.name}: ${made.stderr}`)
    }
    await nav.getByRole('button', { name: 'Library' }).click()
    await main.locator('.history-row', { hasText: `${manuals.at(-1).name} manual` }).waitFor()
    await shot(main, 'main-library-books')

    for (const manual of manuals) {
      await main.locator('.history-row', { hasText: `${manual.name} manual` }).getByRole('button', { name: 'Edit' }).click()
      const editor = await app.page('preview')
      await pageReady(editor)
      await editor.locator('.preview-page-content section').first().waitFor()
      for (const number of [1, 2]) {
        const box = editor.getByRole('spinbutton', { name: 'Page number' })
        await box.fill(String(number))
        await box.press('Enter')
        await editor.waitForFunction((n) => document.querySelector('input[aria-label="Page number"]').value === String(n), number)
        await editor.locator('.preview-page-content section').first().waitFor()
        await editor.evaluate(() => Promise.all([...document.querySelectorAll('.preview-page-content img')].map((i) => i.decode().catch(() => {}))))
        for (const zoom of [50, 100, 200]) {
          await editor.getByRole('combobox', { name: 'Page zoom scale' }).selectOption(String(zoom))
          await editor.evaluate(() => document.querySelector('.preview-page-scroll').scrollTo(0, 0))
          await shot(editor, `editor-${manual.name}-page${number}-${zoom}`)
        }
        // The end of the page: its text ends inside it, above the hint.
        await editor.getByRole('combobox', { name: 'Page zoom scale' }).selectOption('100')
        await editor.evaluate(() => {
          const area = document.querySelector('.preview-page-scroll')
          area.scrollTo(0, area.scrollHeight)
        })
        await shot(editor, `editor-${manual.name}-page${number}-100-end`)
      }
      await requestClose(editor)
      await waitForWindows(app.display, (w) => !w.some((x) => x.name === 'Nimbrel Editor'))
    }

    // Preferences.
    await main.getByRole('button', { name: 'Settings' }).click()
    const prefs = await app.page('preferences')
    await pageReady(prefs)
    await prefs.getByText('Export folder').waitFor()
    await pause(500)
    await shot(prefs, 'preferences-general')
    await prefs.getByRole('navigation', { name: 'Preferences' }).getByRole('button', { name: 'About' }).click()
    await prefs.getByText(/^Version /).waitFor()
    await shot(prefs, 'preferences-about')
    await prefs.getByRole('button', { name: 'Help & feedback' }).click()
    await prefs.getByRole('dialog', { name: 'Contact me' }).waitFor()
    await shot(prefs, 'preferences-contact')
  } finally {
    await app.close()
    await fake.stop()
  }
}

async function noticeTour() {
  const server = createServer((request, response) => {
    request.resume()
    request.on('end', () => {
      const notification = {
        version: 7,
        title: 'Scheduled maintenance of the OCR service',
        body_html:
          '<p>The managed OCR service is down for maintenance on Saturday from 02:00 to 04:00 UTC. Conversions started then wait until it is back.</p><p><a href="https://nimbrel.example/status">Service status</a></p>',
        read_count: 0,
        created_at: '2026-01-01T00:00:00Z',
      }
      const data = request.url === '/api/app-notifications/latest' ? { notification } : { acknowledged: true }
      response.writeHead(200, { 'content-type': 'application/json' })
      response.end(JSON.stringify({ success: true, data }))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const home = await homeWithLandingRoot(`http://127.0.0.1:${server.address().port}`)
  const app = await launchApp({ home })
  try {
    const main = await app.page('main')
    await pageReady(main)
    await main.locator('.app-notice').waitFor()
    await shot(main, 'main-notice-card')
  } finally {
    await app.close()
    server.close()
  }
}

async function updateTour() {
  const scratch = await mkdtemp(join(tmpdir(), 'nimbrel-tour-'))
  await run('minisign', ['-G', '-W', '-f', '-s', join(scratch, 'k.key'), '-p', join(scratch, 'k.pub')])
  const publicKey = (await readFile(join(scratch, 'k.pub'))).toString('base64')
  // A signature by the key (of another file): the download starts, and stalls.
  await writeFile(join(scratch, 'pkg'), 'package')
  await run('minisign', ['-S', '-s', join(scratch, 'k.key'), '-m', join(scratch, 'pkg'), '-x', join(scratch, 'pkg.minisig')])
  const signature = (await readFile(join(scratch, 'pkg.minisig'))).toString('base64')
  const served = { manifest: '' }
  const server = createServer((request, response) => {
    if (request.url === '/release/nimbrel/latest.json') {
      response.writeHead(200, { 'content-type': 'application/json' })
      response.end(served.manifest)
    } else if (request.url === '/pkg.tar.gz') {
      // A tenth of the package, then nothing: the download stays in progress.
      response.writeHead(200, { 'content-type': 'application/gzip', 'content-length': 5_452_595 * 2 })
      response.write(Buffer.alloc(1_090_519))
    } else {
      response.writeHead(404)
      response.end()
    }
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const root = `http://127.0.0.1:${server.address().port}`
  const offer = (required) =>
    (served.manifest = JSON.stringify({
      version: '9.0.0',
      notes: 'Pages with wide listings scroll inside the page.\nRight-click Copy on the Convert page.\nOne version everywhere.',
      required,
      pub_date: '2026-01-01T00:00:00Z',
      platforms: { 'linux-x86_64': { url: `${root}/pkg.tar.gz`, signature } },
    }))
  const env = { NIMBREL_UPDATE_ENDPOINT: `${root}/release/nimbrel/latest.json`, NIMBREL_UPDATE_PUBKEY: publicKey }
  try {
    for (const required of [false, true]) {
      offer(required)
      const app = await launchApp({ app: process.env.NIMBREL_TESTBUILD, env })
      try {
        const main = await app.page('main')
        await pageReady(main)
        const dialog = main.getByRole('dialog')
        await dialog.waitFor()
        await shot(main, `update-dialog-${required ? 'required' : 'optional'}`)
        if (required) {
          await dialog.getByRole('button', { name: 'Update now' }).click()
          await dialog.getByText(/%/).waitFor({ timeout: 15_000 })
          await shot(main, 'update-dialog-downloading')
        }
      } finally {
        await app.close()
      }
    }
  } finally {
    server.closeAllConnections?.()
    server.close()
    await rm(scratch, { recursive: true, force: true })
  }
}

const parts = (process.argv[3] ?? 'main,notice,update').split(',')
if (parts.includes('main')) await mainWindowTour()
if (parts.includes('notice')) await noticeTour()
if (parts.includes('update')) await updateTour()
console.log(`${shots.length} screenshots in ${out}`)
