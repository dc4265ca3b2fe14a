// The formula renderer's page: typesets each requested formula with KaTeX,
// rasterises it with html2canvas at three times its size, trims it to its
// ink and sends the PNG back to the back end.
import html2canvas from 'html2canvas'
import katex from 'katex'
import 'katex/dist/katex.min.css'
import { exposeFramework } from '../framework'
import { kKatexFonts } from './fonts'
import { inkRegion, tooLarge } from './trim'
import './renderer.css'

interface RenderRequest {
  request_id: string
  latex: string
  is_block: boolean
}

interface Progress {
  state?: string
  current?: number
  total?: number
  error?: string
}

const kScale = 3
const kCloseDelayMs = 2000

const statusLine = document.getElementById('status') as HTMLElement
const preview = document.getElementById('preview') as HTMLElement
const renderRoot = document.getElementById('render-root') as HTMLElement

function typeset(latex: string, isBlock: boolean, target: HTMLElement): void {
  try {
    // Unknown commands are drawn in KaTeX's error colour instead of thrown;
    // `\def` loops end at KaTeX's expansion limit.
    katex.render(latex, target, { displayMode: isBlock, throwOnError: false, strict: false, trust: false })
  } catch {
    // Never markup: the source as plain text.
    target.textContent = latex
  }
}

// The KaTeX fonts as data: URLs, built into this page's script. html2canvas
// draws a clone of the wrapper as an SVG image, which loads nothing and sees
// none of this page's @font-face rules: without these rules inside the clone
// the glyphs silently fall back to other fonts.
export function fontFaceRules(files: Record<string, string>): string {
  const rules: string[] = []
  for (const [name, data] of Object.entries(files)) {
    // KaTeX_Main-BoldItalic.woff2: family KaTeX_Main, bold and italic.
    const match = /^(KaTeX_[A-Za-z0-9]+)-([A-Za-z]+)$/.exec(name)
    if (!match) continue
    const [, family, variant] = match
    const weight = variant.includes('Bold') ? 'bold' : 'normal'
    const style = variant.includes('Italic') ? 'italic' : 'normal'
    rules.push(
      `@font-face{font-family:${family};font-style:${style};font-weight:${weight};src:url(${data}) format("woff2")}`,
    )
  }
  return rules.join('\n')
}

const kEmbeddedFonts = fontFaceRules(kKatexFonts)

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()))
}

function showPreview(latex: string, isBlock: boolean): void {
  preview.replaceChildren()
  const element = document.createElement('div')
  element.className = 'formula'
  preview.appendChild(element)
  typeset(latex, isBlock, element)
  requestAnimationFrame(() => element.classList.add('shown'))
}

async function capture(latex: string, isBlock: boolean): Promise<HTMLCanvasElement> {
  const container = document.createElement('div')
  container.className = 'render-container'
  const wrapper = document.createElement('div')
  wrapper.className = 'formula-render-wrapper'
  container.appendChild(wrapper)
  renderRoot.appendChild(container)
  try {
    typeset(latex, isBlock, wrapper)
    // Layout first, so the fonts it needs have started to load.
    wrapper.getBoundingClientRect()
    await document.fonts.ready
    await nextFrame()
    const box = wrapper.getBoundingClientRect()
    const width = Math.ceil(box.width * kScale)
    const height = Math.ceil(box.height * kScale)
    if (tooLarge(width, height)) throw new Error(`Formula too large to render (${width}x${height} px)`)
    const canvas = await html2canvas(wrapper, {
      backgroundColor: null,
      logging: false,
      useCORS: true,
      allowTaint: false,
      scale: kScale,
      foreignObjectRendering: true,
      // A capture clones the page: only the wrapper and what leads to it.
      ignoreElements: (element) =>
        !(element.contains(wrapper) || wrapper.contains(element) || element.closest('head') !== null),
      onclone: (_document, clone) => {
        const style = _document.createElement('style')
        style.textContent = kEmbeddedFonts
        clone.insertBefore(style, clone.firstChild)
      },
    })
    return trimmed(canvas)
  } finally {
    container.remove()
  }
}

function trimmed(canvas: HTMLCanvasElement): HTMLCanvasElement {
  const context = canvas.getContext('2d')
  if (!context || canvas.width === 0 || canvas.height === 0) return canvas
  const pixels = context.getImageData(0, 0, canvas.width, canvas.height)
  const region = inkRegion(pixels.data, canvas.width, canvas.height, Math.ceil(1 * kScale))
  if (!region) return canvas
  const out = document.createElement('canvas')
  out.width = region.width
  out.height = region.height
  out.getContext('2d')?.drawImage(
    canvas,
    region.left,
    region.top,
    region.width,
    region.height,
    0,
    0,
    region.width,
    region.height,
  )
  return out
}

async function main(): Promise<void> {
  if (!window.qt?.webChannelTransport || !window.QWebChannel) {
    console.warn('The desktop framework is not available; the formula renderer does nothing.')
    return
  }
  exposeFramework()
  const framework = window.__NIMBREL__
  if (!framework) return
  let total = 0
  let current = 0
  let closeTimer: number | undefined

  const closeSoon = () => {
    window.clearTimeout(closeTimer)
    closeTimer = window.setTimeout(() => {
      framework.window
        .getCurrentWindow()
        .then((own) => own.close())
        .catch((error) => console.error('Failed to close the renderer window:', error))
    }, kCloseDelayMs)
  }
  // A batch that starts within the two seconds keeps the window.
  const keepOpen = () => {
    window.clearTimeout(closeTimer)
    closeTimer = undefined
  }

  await framework.event.listen<RenderRequest>('render-formula', async ({ payload }) => {
    keepOpen()
    const { request_id, latex, is_block } = payload
    showPreview(latex, is_block)
    let reply: object
    try {
      const canvas = await capture(latex, is_block)
      const base64 = canvas.toDataURL('image/png').replace(/^data:image\/png;base64,/, '')
      reply = { request_id, success: true, base64, width: canvas.width, height: canvas.height }
    } catch (error) {
      reply = { request_id, success: false, error: error instanceof Error ? error.message : String(error) }
    }
    await framework.event.emit('formula-rendered', reply)
  })
  await framework.event.listen<Progress | null>('formula-progress', ({ payload }) => {
    const progress = payload ?? {}
    if (typeof progress.total === 'number') total = progress.total
    if (typeof progress.current === 'number') current = progress.current
    if (progress.state === 'done') {
      statusLine.textContent = 'Rendering completed. Window will close.'
      closeSoon()
    } else if (progress.state === 'failed') {
      statusLine.textContent = `Failed: ${progress.error || 'Unknown error'}`
      closeSoon()
    } else {
      keepOpen()
      statusLine.textContent = total > 0 ? `Rendering formula ${current}/${total}` : 'Rendering formulas…'
    }
  })
  // Every KaTeX face once, up front: measuring and capturing never wait for
  // a font's first use.
  const loads: Promise<unknown>[] = []
  document.fonts.forEach((face) => loads.push(face.load().catch(() => undefined)))
  await Promise.all(loads)
  if (!kEmbeddedFonts) console.warn('The KaTeX fonts are not embedded; formulas fall back to other fonts.')
  await framework.event.emit('formula-renderer-ready', { ready: true })
}

void main()
