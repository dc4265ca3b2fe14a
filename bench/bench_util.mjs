// Figures the Node benches share.
import { readFile } from 'node:fs/promises'

// The machine's 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
export const loadAverage = async () => (await readFile('/proc/loadavg', 'utf8')).split(' ').slice(0, 3).join(' ')

// The median of the finite values (the upper one of an even count); NaN when
// there is none.
export const median = (values) => {
  const known = values.filter((v) => Number.isFinite(v)).sort((a, b) => a - b)
  return known.length ? known[Math.floor(known.length / 2)] : NaN
}
