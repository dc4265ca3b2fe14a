// The notice card against a loopback vendor: shown once per version,
// cleaned, reported as shown, and its links leave through the desktop.
import assert from 'node:assert/strict'
import { readFile, writeFile } from 'node:fs/promises'
import { createServer } from 'node:http'
import { join } from 'node:path'
import { test } from 'node:test'
import { dataDirOf, eventually, launchApp, makeHome, nimbrelCmd, pageReady, recordingOpener } from './harness.mjs'

const kBody =
  '<p>Hi<script>bad()</script></p><img src=x onerror=bad()><a href="http://e.example/">plain</a> <a href="https://e.example/a" onclick="bad()">safe</a>'

// The vendor: answers the latest notice as `answer` says and logs every request.
async function fakeVendor() {
  const vendor = { log: [], answer: null }
  const server = createServer((request, response) => {
    vendor.log.push(`${request.method} ${request.url}`)
    request.resume()
    request.on('end', () => {
      if (request.url === '/api/app-notifications/latest' && vendor.answer?.html) {
        response.writeHead(vendor.answer.status, { 'content-type': 'text/html' })
        response.end(vendor.answer.html)
        return
      }
      const data =
        request.url === '/api/app-notifications/latest'
          ? { notification: vendor.answer }
          : { acknowledged: true }
      response.writeHead(200, { 'content-type': 'application/json' })
      response.end(JSON.stringify({ success: true, data }))
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  vendor.root = `http://127.0.0.1:${server.address().port}`
  vendor.close = () => new Promise((resolve) => server.close(resolve))
  return vendor
}

const notice = (version, body = kBody) => ({
  version,
  title: `Notice ${version} <b>as text</b>`,
  body_html: body,
  read_count: 0,
  created_at: '2026-01-01T00:00:00Z',
})

test('a notice shows once per version, cleaned, and is reported once', async () => {
  const vendor = await fakeVendor()
  const opener = await recordingOpener()
  const home = await makeHome()
  assert.equal((await nimbrelCmd(home, 'health_check')).code, 0)
  const configFile = join(dataDirOf(home), 'config.toml')
  const config = await readFile(configFile, 'utf8')
  await writeFile(configFile, config.replace(/^landing_root = .*$/m, `landing_root = "${vendor.root}/"`))

  // One start of the application; it ends by closing its main window, so
  // the page's storage is written as on a user's quit.
  async function start(answer, body) {
    vendor.answer = answer
    vendor.log.length = 0
    const app = await launchApp({ home, env: opener.env })
    try {
      const main = await app.page('main')
      await pageReady(main)
      await eventually(() => vendor.log.includes('GET /api/app-notifications/latest'), true, 10_000)
      await body(main)
      await main.evaluate(() => {
        setTimeout(() => window.__NIMBREL__.window.getCurrentWindow().then((w) => w.close()), 50)
      })
      assert.equal(await app.exitCode(), 0)
    } finally {
      await app.close({ keepHome: true })
    }
  }
  const noCard = async (main) => {
    await new Promise((r) => setTimeout(r, 1000))
    assert.equal(await main.locator('.app-notice').count(), 0)
  }

  try {
    await start(notice(3), async (main) => {
      const card = main.getByRole('status').filter({ hasText: 'NOTICE' })
      await card.waitFor()
      // The card slides in; it is measured where it comes to rest.
      await main.waitForFunction(() => document.querySelector('.notice-enter-active') === null)
      const box = await card.boundingBox()
      assert.deepEqual([box.x, box.y, box.width], [642, 18, 380])
      assert.equal(await card.getByRole('heading', { level: 2 }).innerText(), 'Notice 3 <b>as text</b>')
      assert.equal(
        await card.locator('.app-notice-body').innerHTML(),
        '<p>Hi</p>plain <a href="https://e.example/a">safe</a>',
      )
      await card.getByRole('link', { name: 'safe' }).click()
      await eventually(opener.opened, ['https://e.example/a'])
      assert.equal(main.url(), 'nimbrel://localhost/index.html')
      await eventually(() => vendor.log.filter((l) => l.startsWith('POST')), ['POST /api/app-notifications/3/read'])
      await card.getByRole('button', { name: 'Close notification' }).click()
      await eventually(() => main.locator('.app-notice').count(), 0)
    })
    await start(notice(3), async (main) => {
      await noCard(main)
      assert.deepEqual(vendor.log, ['GET /api/app-notifications/latest'])
    })
    await start(notice(4, '<p>Four</p>'), async (main) => {
      await main.locator('.app-notice', { hasText: 'Four' }).waitFor()
      await eventually(() => vendor.log.filter((l) => l.startsWith('POST')), ['POST /api/app-notifications/4/read'])
    })
    await start({ status: 500, html: '<html><body>Bad gateway</body></html>' }, async (main) => {
      await noCard(main)
      assert.deepEqual(vendor.log, ['GET /api/app-notifications/latest'])
    })
    // A service that is named and fails is an error, as ever.
    const log = await readFile(join(dataDirOf(home), 'logs', 'nimbrel.log'), 'utf8')
    assert.match(
      log,
      /\[nimbrel::webview\] \[error\] Failed to load app notification: Parse Error: Invalid Nimbrel API response \(HTTP 500 Internal Server Error\)/,
    )
  } finally {
    await vendor.close()
    await opener.remove()
  }
})
