#!/usr/bin/env node
// Checks that every npm package pinned by a committed lock file accepts a
// Node.js version (the running one by default), so a pin that needs a newer
// Node fails here with its name instead of deep inside a test.
//   node scripts/check-node-engines.mjs [VERSION]
// Exit status 1 with one line per package that refuses VERSION.
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')

function parse(text) {
  const parts = text.replace(/^v/, '').split('.')
  const numbers = parts.map((p) => (/^\d+$/.test(p) ? Number(p) : null))
  return { numbers, given: numbers.filter((n) => n !== null).length }
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0)
    if (d !== 0) return d
  }
  return 0
}

// The first version above a partial one: "18" -> 19.0.0, "18.2" -> 18.3.0.
function bump(numbers, given) {
  const next = numbers.slice(0, Math.max(given, 1)).map((n) => n ?? 0)
  next[next.length - 1] += 1
  return next
}

// One comparator of a range ("^18.0.0", ">= 0.6.0", "14", "~1.2") against a version.
function admits(comparator, version) {
  const match = comparator.match(/^(\^|~|>=|<=|>|<|=)?v?(.*)$/)
  const op = match[1] ?? ''
  const { numbers, given } = parse(match[2])
  if (given === 0 || match[2] === '*' || match[2] === 'x') return true
  const low = numbers.map((n) => n ?? 0)
  switch (op) {
    case '>=':
      return compare(version, low) >= 0
    case '>':
      return given < 3 ? compare(version, bump(numbers, given)) >= 0 : compare(version, low) > 0
    case '<=':
      return given < 3 ? compare(version, bump(numbers, given)) < 0 : compare(version, low) <= 0
    case '<':
      return compare(version, low) < 0
    case '^': {
      // The first non-zero part given stays fixed.
      const fixed = low.findIndex((n, i) => n !== 0 || i === given - 1)
      const high = bump(low, Math.min(fixed === -1 ? given : fixed + 1, given))
      return compare(version, low) >= 0 && compare(version, high) < 0
    }
    case '~':
      return compare(version, low) >= 0 && compare(version, bump(low, Math.min(given, 2))) < 0
    default:
      // "14", "14.17" or "=14.17.0": that version, or every version under a partial one.
      return compare(version, low) >= 0 && (given === 3 ? compare(version, low) === 0 : compare(version, bump(numbers, given)) < 0)
  }
}

export function rangeAdmits(range, versionText) {
  const version = parse(versionText).numbers.map((n) => n ?? 0)
  return range.split('||').some((alternative) => {
    // ">= 0.6.0" is one comparator: join an operator to the version after it.
    const comparators = alternative
      .trim()
      .replace(/(>=|<=|>|<|=|\^|~)\s+/g, '$1')
      .split(/\s+/)
      .filter(Boolean)
    if (comparators.length === 3 && comparators[1] === '-') {
      return admits(`>=${comparators[0]}`, version) && admits(`<=${comparators[2]}`, version)
    }
    return comparators.every((c) => admits(c, version))
  })
}

function lockFiles() {
  const listed = execFileSync('git', ['ls-files', '*package-lock.json'], { cwd: root, encoding: 'utf8' })
  return listed.split('\n').filter(Boolean)
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const version = process.argv[2] ?? process.versions.node
  const refused = []
  for (const lock of lockFiles()) {
    const { packages = {} } = JSON.parse(readFileSync(join(root, lock), 'utf8'))
    for (const [path, entry] of Object.entries(packages)) {
      const range = entry.engines?.node
      if (path && typeof range === 'string' && !rangeAdmits(range, version)) {
        refused.push(`${lock}: ${path.replace(/^.*node_modules\//, '')} ${entry.version} needs Node.js ${range}`)
      }
    }
  }
  if (refused.length) {
    console.error(`Node.js ${version} does not run the pinned npm packages:\n  ${refused.join('\n  ')}`)
    console.error("The build and the tests run on Debian 12's own nodejs (18.20) or newer: install it, or pin")
    console.error('versions of these packages that run on the Node.js at hand.')
    process.exit(1)
  }
}
