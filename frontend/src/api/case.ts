// Command results arrive with snake_case keys and null for absent values;
// the pages read camelCase fields with absent values undefined. Nested
// records sent to the back end go the other way.

export type Camelized<T> = T extends (infer U)[]
  ? Camelized<U>[]
  : T extends object
    ? { [K in keyof T as K extends string ? SnakeToCamel<K> : K]: Camelized<T[K]> }
    : T

// The other way, for records sent to the back end.
export type Snaked<T> = T extends (infer U)[]
  ? Snaked<U>[]
  : T extends object
    ? { [K in keyof T as K extends string ? CamelToSnake<K> : K]: Snaked<T[K]> }
    : T

type SnakeToCamel<S extends string> = S extends `${infer H}_${infer R}`
  ? `${H}${Capitalize<SnakeToCamel<R>>}`
  : S

type CamelToSnake<S extends string> = S extends `${infer C}${infer R}`
  ? `${C extends Uppercase<C> ? (C extends Lowercase<C> ? C : `_${Lowercase<C>}`) : C}${CamelToSnake<R>}`
  : S

// Results repeat the same few keys thousands of times (a long history list).
const camelKeys = new Map<string, string>()

function camelKey(key: string): string {
  let camel = camelKeys.get(key)
  if (camel === undefined) {
    camel = key.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase())
    if (camelKeys.size < 1024) camelKeys.set(key, camel)
  }
  return camel
}

function snakeKey(key: string): string {
  return key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`)
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function toCamel<T>(value: unknown): T {
  if (value === null) return undefined as T
  if (Array.isArray(value)) return value.map((item) => (item === null ? null : toCamel(item))) as T
  if (!isPlainObject(value)) return value as T
  const out: Record<string, unknown> = {}
  for (const [key, item] of Object.entries(value)) out[camelKey(key)] = toCamel(item)
  return out as T
}

// Absent (undefined) fields are sent as null.
export function toSnake<T>(value: T): Snaked<T> {
  return snakeValue(value) as Snaked<T>
}

function snakeValue(value: unknown): unknown {
  if (value === undefined) return null
  if (Array.isArray(value)) return value.map(snakeValue)
  if (!isPlainObject(value)) return value
  const out: Record<string, unknown> = {}
  for (const [key, item] of Object.entries(value)) out[snakeKey(key)] = snakeValue(item)
  return out
}
