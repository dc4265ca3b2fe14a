// The text an editor failure shows: the back end rejects with its own text.
export function errorOf(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  return String(error)
}
