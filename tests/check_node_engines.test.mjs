// The engines check of scripts/check-node-engines.mjs: its range reading on
// the forms the lock files hold, and every committed lock against Debian 12's
// own Node.js.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { test } from 'node:test'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { rangeAdmits } from '../scripts/check-node-engines.mjs'

const script = fileURLToPath(new URL('../scripts/check-node-engines.mjs', import.meta.url))
// bookworm's nodejs (and its security updates).
const kDebian12Node = '18.20.4'

test('ranges admit the versions on their side of every bound', () => {
  const cases = [
    ['>=18', '18.0.0', true],
    ['>=18', '17.9.9', false],
    ['>=20', '18.20.4', false],
    ['>= 0.6.0', '18.20.4', true],
    ['^18.0.0 || >=20.0.0', '18.20.4', true],
    ['^18.0.0 || >=20.0.0', '19.1.0', false],
    ['^18.0.0 || >=20.0.0', '20.0.0', true],
    ['^8.16.0 || ^10.6.0 || >=11.0.0', '10.5.9', false],
    ['^8.16.0 || ^10.6.0 || >=11.0.0', '8.16.0', true],
    ['^0.2.3', '0.2.9', true],
    ['^0.2.3', '0.3.0', false],
    ['~1.2.3', '1.2.9', true],
    ['~1.2.3', '1.3.0', false],
    ['>=16 || 14 >=14.17', '14.17.0', true],
    ['>=16 || 14 >=14.17', '14.16.9', false],
    ['>=16 || 14 >=14.17', '15.0.0', false],
    ['^10 || ^12 || ^13.7 || ^14 || >=15.0.1', '13.6.0', false],
    ['^10 || ^12 || ^13.7 || ^14 || >=15.0.1', '15.0.1', true],
    ['>18', '18.20.4', false],
    ['>18', '19.0.0', true],
    ['<20', '19.99.0', true],
    ['<20', '20.0.0', false],
    ['<=18.20', '18.20.9', true],
    ['<=18.20', '18.21.0', false],
    ['18.x', '18.20.4', true],
    ['18.x', '20.0.0', false],
    ['16 - 18', '18.20.4', true],
    ['16 - 18', '15.9.0', false],
    ['*', '0.1.0', true],
  ]
  for (const [range, version, expected] of cases) {
    assert.equal(rangeAdmits(range, version), expected, `${range} with ${version}`)
  }
})

test("every committed lock file runs on Debian 12's Node.js, and a too old one is refused by name", async () => {
  await promisify(execFile)(process.execPath, [script, kDebian12Node])
  const refused = await promisify(execFile)(process.execPath, [script, '16.0.0']).then(
    () => null,
    (error) => error,
  )
  assert.ok(refused, 'Node.js 16 is refused')
  assert.equal(refused.code, 1)
  assert.match(refused.stderr, /^Node\.js 16\.0\.0 does not run/)
  assert.match(refused.stderr, /^ {2}frontend\/package-lock\.json: vite 5\.\d+\.\d+ needs Node\.js \^18\.0\.0 \|\| >=20\.0\.0$/m)
  assert.match(refused.stderr, /^ {2}tests\/e2e\/package-lock\.json: playwright-core \d+\.\d+\.\d+ needs Node\.js >=18$/m)
})
