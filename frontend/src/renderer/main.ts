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
interface Face {
  family: string
  weight: 'bold' | 'normal'
  style: 'italic' | 'normal'
  rule: string
}

function katexFaces(files: Record<string, string>): Face[] {
  const faces: Face[] = []
  for (const [name, data] of Object.entries(files)) {
    // KaTeX_Main-BoldItalic.woff2: family KaTeX_Main, bold and italic.
    const match = /^(KaTeX_[A-Za-z0-9]+)-([A-Za-z]+)$/.exec(name)
    if (!match) continue
    const [, family, variant] = match
    const weight = variant.includes('Bold') ? 'bold' : 'normal'
    const style = variant.includes('Italic') ? 'italic' : 'normal'
    const rule = `@font-face{font-family:${family};font-style:${style};font-weight:${weight};src:url(${data}) format("woff2")}`
    faces.push({ family, weight, style, rule })
  }
  return faces
}

const kFaces = katexFaces(kKatexFonts)
const kWeights: Record<string, string> = { '400': 'normal', normal: 'normal', '700': 'bold', bold: 'bold' }

// The faces a formula uses. Every face in a capture's SVG image is parsed
// again for that image, and all twenty make the image many times the size
// of the formula: only the faces the wrapper's elements ask for go in. The
// exact face when the family has it, else every face of the family, so that
// font matching picks among them as it would among all.
function facesFor(wrapper: Element, faces: Face[] = kFaces): string {
  const wanted = new Set<string>()
  for (const element of [wrapper, ...Array.from(wrapper.querySelectorAll('*'))]) {
    const style = getComputedStyle(element)
    const family = style.fontFamily.split(',')[0].trim().replace(/^["']|["']$/g, '')
    if (family.startsWith('KaTeX_')) wanted.add(`${family}|${style.fontWeight}|${style.fontStyle}`)
  }
  const chosen = new Set<Face>()
  for (const key of wanted) {
    const [family, weightText, styleText] = key.split('|')
    const ofFamily = faces.filter((face) => face.family === family)
    const weight = kWeights[weightText]
    const exact = ofFamily.find((face) => face.weight === weight && face.style === styleText)
    for (const face of exact ? [exact] : ofFamily) chosen.add(face)
  }
  return faces
    .filter((face) => chosen.has(face))
    .map((face) => face.rule)
    .join('\n')
}

// The selectors of a list: "a, b" gives "a" and "b". Commas inside
// parentheses (":not(a, b)") belong to their selector.
function selectorList(selectors: string): string[] {
  const parts: string[] = []
  let depth = 0
  let start = 0
  for (let i = 0; i < selectors.length; i++) {
    const c = selectors[i]
    if (c === '(') depth++
    else if (c === ')') depth--
    else if (c === ',' && depth === 0) {
      parts.push(selectors.slice(start, i).trim())
      start = i + 1
    }
  }
  parts.push(selectors.slice(start).trim())
  return parts
}

// The classes an element must carry somewhere for `selector` to match:
// those outside parentheses (":not(.x)" asks for no class). A selector with
// escapes is taken to need none, so it is always kept.
function classesNeeded(selector: string): string[] {
  if (selector.includes('\\')) return []
  let plain = ''
  let depth = 0
  for (const c of selector) {
    if (c === '(') depth++
    else if (c === ')') depth--
    else if (depth === 0) plain += c
  }
  return Array.from(plain.matchAll(/\.([A-Za-z_-][A-Za-z0-9_-]*)/g), (match) => match[1])
}

// A page rule as it goes into a capture, with the classes each of its
// selectors needs: a rule none of whose selectors can match (or with no
// selector left) is left out.
interface PageRule {
  // Scoped under foreignObject.
  text: string
  // As the page has it, and its selector list (style rules only).
  plain: string
  selector?: string
  // One list per selector; absent for rules that are not style rules.
  needs?: string[][]
}

// The page's style rules without its font faces, read once. They hold only
// under the SVG image's foreignObject: the clone's frame, where html2canvas
// measures the wrapper (whose size its own copy fixes), would otherwise
// lay the formula out and load its fonts once more. The added type
// selector raises every rule alike, so the rules rank among themselves as
// before, and inline styles still win.
let pageRules: PageRule[] | undefined
// Whether a page rule gives elements a ::before or ::after.
let pagePseudoElements = true

function pageStyleRules(): PageRule[] {
  if (pageRules === undefined) {
    const rules: PageRule[] = []
    let pseudo = false
    for (const sheet of Array.from(document.styleSheets)) {
      let list: CSSRuleList
      try {
        list = sheet.cssRules
      } catch {
        continue
      }
      for (const rule of Array.from(list)) {
        if (rule instanceof CSSFontFaceRule) continue
        if (rule instanceof CSSStyleRule) {
          pseudo ||= /:(before|after)\b/i.test(rule.selectorText)
          // html2canvas turns each ::before and ::after into an element of
          // the clone, styled as the page computed it: made again in the
          // SVG image from these rules, an equation number came out twice.
          const selectors = selectorList(rule.selectorText).filter((selector) => !/::?(before|after)\b/i.test(selector))
          rules.push({
            text: `${selectors.map((selector) => `foreignObject ${selector}`).join(', ')} { ${rule.style.cssText} }`,
            plain: rule.cssText,
            selector: rule.selectorText,
            needs: selectors.map(classesNeeded),
          })
        } else {
          rules.push({ text: rule.cssText, plain: rule.cssText })
        }
      }
    }
    pageRules = rules
    pagePseudoElements = pseudo
  }
  return pageRules
}

// The page rules that can match inside `wrapper`. The SVG image parses
// every rule it is given and tries each on every element; a formula uses a
// few dozen of KaTeX's hundreds of rules, and the others would cost each
// capture more than its fonts.
function rulesFor(wrapper: Element): string {
  const present = new Set<string>()
  for (const element of [wrapper, ...Array.from(wrapper.querySelectorAll('*'))]) {
    element.classList.forEach((name) => present.add(name))
  }
  return pageStyleRules()
    .filter((rule) => !rule.needs || rule.needs.some((classes) => classes.every((name) => present.has(name))))
    .map((rule) => rule.text)
    .join('\n')
}

// The style of the clone's own frame, where html2canvas measures the
// wrapper and nothing else: the page's rules for the wrapper's ancestors,
// which place it there as on the page (their copies of computed style are
// left out, see withStylesFromSheet), and no layout for its content, whose
// size the wrapper's copy fixes. The wrapper alone goes into the SVG image,
// so none of this reaches the picture.
function frameRules(wrapper: Element): string {
  const ancestors: Element[] = []
  for (let element = wrapper.parentElement; element; element = element.parentElement) ancestors.push(element)
  const matches = (element: Element, selector: string): boolean => {
    try {
      return element.matches(selector)
    } catch {
      return false
    }
  }
  const rules = pageStyleRules().filter(
    (rule) => rule.selector !== undefined && ancestors.some((element) => matches(element, rule.selector as string)),
  )
  return [...rules.map((rule) => rule.plain), '.formula-render-wrapper > * { display: none !important; }'].join('\n')
}

// The measures each element inside the wrapper keeps from the page. An SVG
// image lays text out with slightly wider advances than the page (about one
// per cent): laid out afresh, a long formula would outgrow the wrapper's
// measured size and lose its end. With the page's widths and heights the
// picture is the page's, pixel for pixel.
const kFrozen = ['width', 'height']

// Inherited colours that follow `color` unless set: the wrapper's copy has
// them as its own colour, which its elements would then inherit in place of
// theirs (KaTeX's error colour would come out black).
const kFollowColour = ['-webkit-text-fill-color', '-webkit-text-stroke-color', '-webkit-text-emphasis-color', 'caret-color']

function followColour(clone: HTMLElement, wrapper: HTMLElement): void {
  const own = window.getComputedStyle(wrapper)
  for (const name of kFollowColour) {
    if (own.getPropertyValue(name) === own.getPropertyValue('color')) clone.style.setProperty(name, 'currentcolor')
  }
}

// html2canvas copies every computed property (some 350) onto every cloned
// element, and that was where a capture's time went: reading them, setting
// them, styling the clone's frame with them, serialising them into the SVG
// image and parsing them there again (a matrix made megabytes of style
// attributes). The wrapper's elements need little of it: they keep their
// classes and KaTeX's inline styles, their measures (kFrozen), and the
// page's own style rules go into the clone beside the fonts, so the SVG
// image styles them as the page did. The wrapper keeps its full copy: it
// carries what it inherits from the page around it. The style sheet holds
// no rule that reaches into the wrapper from outside it. html2canvas asks
// every element for its ::before and ::after; where no rule makes any, it
// is told there is none without their styles being worked out (KaTeX's
// style sheet has two, for equation numbers).
async function withStylesFromSheet<T>(wrapper: HTMLElement, run: () => Promise<T>): Promise<T> {
  pageStyleRules()
  const original = window.getComputedStyle
  // `real` as html2canvas reads it, listing only `names` for its copy.
  const copying = (real: CSSStyleDeclaration, names: readonly string[]): CSSStyleDeclaration =>
    new Proxy(real, {
      get(target, key) {
        if (key === 'length') return names.length
        if (key === 'item') return (index: number) => names[index] ?? ''
        const value = Reflect.get(target, key, target) as unknown
        return typeof value === 'function' ? (value as (...args: unknown[]) => unknown).bind(target) : value
      },
    })
  const styles = (element: Element, pseudo?: string | null): CSSStyleDeclaration | null => {
    const inside = element !== wrapper && wrapper.contains(element)
    if (inside && pseudo && !pagePseudoElements) return null
    const real = original.call(window, element, pseudo)
    if (pseudo) return real
    if (inside) return copying(real, kFrozen)
    // The ancestors are placed by the page's rules in the clone's frame.
    return element !== wrapper && element.contains(wrapper) ? copying(real, []) : real
  }
  window.getComputedStyle = styles as typeof window.getComputedStyle
  try {
    return await run()
  } finally {
    window.getComputedStyle = original
  }
}

// html2canvas waits for its clone's frame with a 50 ms poll whose first look
// comes only after 50 ms, though the frame is complete when the poll starts:
// at twenty formulas a second that wait alone would take the whole budget.
// While a capture runs, every poll also looks once right away.
async function withPromptPolls<T>(run: () => Promise<T>): Promise<T> {
  const original = window.setInterval
  const prompt = (handler: TimerHandler, timeout?: number, ...rest: unknown[]): number => {
    const id = original(handler, timeout, ...rest)
    if (typeof handler === 'function') window.setTimeout(handler, 0, ...rest)
    return id
  }
  window.setInterval = prompt as typeof window.setInterval
  try {
    return await run()
  } finally {
    window.setInterval = original
  }
}

// html2canvas clones the page into a new frame for every capture, and in
// this web view making and loading a frame costs more than typesetting and
// drawing most formulas. Each capture is given the same frame instead: it
// stays in the page, hidden as html2canvas hides its own, and html2canvas
// rewrites its document (document.open) every time. While a capture runs,
// the page's createElement hands out that frame when html2canvas asks for
// one, and appending it again to the body leaves it where it is (moving it
// would make a new frame after all).
let captureFrame: HTMLIFrameElement | undefined

async function inKeptFrame<T>(run: () => Promise<T>): Promise<T> {
  if (!captureFrame?.isConnected || !captureFrame.contentWindow) {
    captureFrame?.remove()
    captureFrame = document.createElement('iframe')
    captureFrame.style.visibility = 'hidden'
    captureFrame.style.position = 'fixed'
    captureFrame.style.left = '-10000px'
    captureFrame.style.top = '0px'
    captureFrame.style.border = '0'
    document.body.appendChild(captureFrame)
  }
  const frame = captureFrame
  const createElement = document.createElement
  const appendChild = document.body.appendChild
  document.createElement = function (this: Document, tagName: string, options?: ElementCreationOptions) {
    return tagName.toLowerCase() === 'iframe' ? frame : createElement.call(this, tagName, options)
  } as typeof document.createElement
  document.body.appendChild = function <N extends Node>(this: HTMLElement, node: N): N {
    return node === (frame as Node) ? node : (appendChild.call(this, node) as N)
  } as typeof document.body.appendChild
  try {
    return await run()
  } finally {
    Reflect.deleteProperty(document, 'createElement')
    Reflect.deleteProperty(document.body, 'appendChild')
  }
}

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
    const fonts = facesFor(wrapper)
    const rules = rulesFor(wrapper)
    const options = {
      backgroundColor: null,
      logging: false,
      useCORS: true,
      allowTaint: false,
      scale: kScale,
      foreignObjectRendering: true,
      // The frame is kept for the next capture (inKeptFrame).
      removeContainer: false,
      // A capture clones the page: only the wrapper and what leads to it.
      // The head stays out as well: the clone brings its styles along
      // (withStylesFromSheet, onclone), and the head's style sheet would
      // only make the clone's frame load and parse it, fonts included,
      // once per formula.
      ignoreElements: (element: Element) => !(element.contains(wrapper) || wrapper.contains(element)),
      onclone: (clonedDocument: Document, clone: HTMLElement) => {
        const style = clonedDocument.createElement('style')
        style.textContent = `${fonts}\n${rules}`
        clone.insertBefore(style, clone.firstChild)
        const framing = clonedDocument.createElement('style')
        framing.textContent = frameRules(wrapper)
        clonedDocument.documentElement.insertBefore(framing, clonedDocument.body)
        followColour(clone, wrapper)
      },
    }
    const canvas = await withStylesFromSheet(wrapper, () => withPromptPolls(() => inKeptFrame(() => html2canvas(wrapper, options))))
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
  release(canvas)
  return out
}

// A canvas's pixels go with the canvas only once it is collected, which for
// the page's few objects comes late: a formula-heavy book would pile up the
// captures (a long formula's is megabytes). Emptied, it frees them at once.
function release(canvas: HTMLCanvasElement): void {
  canvas.width = 0
  canvas.height = 0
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
      release(canvas)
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
  if (kFaces.length === 0) console.warn('The KaTeX fonts are not embedded; formulas fall back to other fonts.')
  await framework.event.emit('formula-renderer-ready', { ready: true })
}

void main()
