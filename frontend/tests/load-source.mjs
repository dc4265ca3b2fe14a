// Loads a front-end TypeScript module for a test: transpiled on the fly,
// which erases its type-only imports. The module must import nothing else.
import { readFile } from 'node:fs/promises'
import ts from 'typescript'

export async function loadSource(relativePath) {
  const source = await readFile(new URL(`../src/${relativePath}`, import.meta.url), 'utf8')
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2021 },
  })
  return import(`data:text/javascript,${encodeURIComponent(outputText)}`)
}
