// Every window: the browser's context menu never shows. Text fields get the
// native edit (or read-only) menu; selected text inside a copy region gets
// the in-page copy menu; everything else gets no menu.
import { writeText } from '../framework/clipboard'
import { NativeMenu } from '../framework/menu'

const kCopyRegions =
  '.preview-page-content, .conversion-file-copy, .history-book-copy, .conversion-error-detail, .conversion-review-ready p'
const kTextInputTypes = new Set(['email', 'number', 'password', 'search', 'tel', 'text', 'url'])
const kIsMac = /Mac/i.test(navigator.platform)

export type MenuChoice =
  | { kind: 'none' }
  | { kind: 'edit' | 'readonly'; focusTarget: HTMLElement }
  | { kind: 'copy'; text: string }

function textField(target: Element): HTMLInputElement | HTMLTextAreaElement | null {
  const field = target.closest('textarea, input')
  if (field instanceof HTMLTextAreaElement) return field
  if (field instanceof HTMLInputElement && kTextInputTypes.has(field.type)) return field
  return null
}

// Which menu a right click on `target` gets, the first rule that applies.
export function classifyTarget(target: Element, selection: Selection | null): MenuChoice {
  const field = textField(target)
  if (field) {
    if (field.disabled) return { kind: 'none' }
    return { kind: field.readOnly ? 'readonly' : 'edit', focusTarget: field }
  }
  const editable = target.closest('[contenteditable]')
  if (editable instanceof HTMLElement && editable.isContentEditable) {
    return { kind: 'edit', focusTarget: editable }
  }
  const region = target.closest(kCopyRegions)
  if (region && selection && !selection.isCollapsed && selection.rangeCount > 0) {
    const text = selection.toString()
    const inside = (node: Node | null) => node !== null && region.contains(node)
    if (text.trim() !== '' && inside(selection.anchorNode) && inside(selection.focusNode)) {
      return { kind: 'copy', text }
    }
  }
  return { kind: 'none' }
}

// The in-page copy menu.
class CopyMenu {
  private element: HTMLElement | null = null
  private text = ''
  private returnFocus: HTMLElement | null = null
  private readonly closeOnOutsidePress = (event: PointerEvent) => {
    if (this.element && !this.element.contains(event.target as Node)) this.close()
  }
  private readonly closeNow = () => this.close()

  isOpen(): boolean {
    return this.element !== null
  }

  open(text: string, x: number, y: number): void {
    this.close()
    this.text = text
    this.returnFocus = document.activeElement instanceof HTMLElement ? document.activeElement : null

    const menu = document.createElement('div')
    menu.className = 'nimbrel-copy-menu'
    menu.setAttribute('role', 'menu')
    menu.setAttribute('aria-label', 'Selected text')
    const item = document.createElement('div')
    item.className = 'nimbrel-copy-menu-item'
    item.setAttribute('role', 'menuitem')
    item.setAttribute('aria-keyshortcuts', kIsMac ? 'Meta+C' : 'Control+C')
    item.tabIndex = -1
    const label = document.createElement('span')
    label.textContent = 'Copy'
    const shortcut = document.createElement('span')
    shortcut.className = 'nimbrel-copy-menu-shortcut'
    shortcut.textContent = kIsMac ? '⌘C' : 'Ctrl+C'
    item.append(label, shortcut)
    menu.append(item)

    // Pressing on the item must not clear the selection.
    item.addEventListener('mousedown', (event) => event.preventDefault())
    item.addEventListener('click', () => void this.choose())
    menu.addEventListener('keydown', (event) => this.onKey(event))

    document.body.append(menu)
    this.element = menu
    const margin = 8
    const rect = menu.getBoundingClientRect()
    const left = Math.max(margin, Math.min(x, window.innerWidth - rect.width - margin))
    const top = Math.max(margin, Math.min(y, window.innerHeight - rect.height - margin))
    menu.style.left = `${left}px`
    menu.style.top = `${top}px`
    item.focus({ preventScroll: true })

    document.addEventListener('pointerdown', this.closeOnOutsidePress, true)
    window.addEventListener('scroll', this.closeNow, true)
    window.addEventListener('resize', this.closeNow)
    window.addEventListener('blur', this.closeNow)
  }

  close(): void {
    const menu = this.element
    if (!menu) return
    this.element = null
    const hadFocus = menu.contains(document.activeElement)
    document.removeEventListener('pointerdown', this.closeOnOutsidePress, true)
    window.removeEventListener('scroll', this.closeNow, true)
    window.removeEventListener('resize', this.closeNow)
    window.removeEventListener('blur', this.closeNow)
    menu.remove()
    if (hadFocus && this.returnFocus?.isConnected) this.returnFocus.focus({ preventScroll: true })
  }

  private async choose(): Promise<void> {
    const text = this.text
    try {
      await writeText(text)
    } catch (error) {
      console.error('Failed to copy selected text:', error)
    }
    this.close()
  }

  private onKey(event: KeyboardEvent): void {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 'c') {
      event.preventDefault()
      void this.choose()
    } else if (event.key === 'Escape') {
      event.preventDefault()
      event.stopPropagation()
      this.close()
    } else if (event.key === 'Tab') {
      this.close()
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault()
      this.element?.querySelector<HTMLElement>('[role="menuitem"]')?.focus({ preventScroll: true })
    }
  }
}

export function installContextMenus(): void {
  const copyMenu = new CopyMenu()
  const menus: Promise<{ edit: NativeMenu; readonly: NativeMenu } | null> = Promise.all([
    NativeMenu.create(['undo', 'redo', 'separator', 'cut', 'copy', 'paste', 'separator', 'select_all']),
    NativeMenu.create(['copy', 'separator', 'select_all']),
  ]).then(
    ([edit, readonly]) => ({ edit, readonly }),
    (error) => {
      console.error('Failed to initialize native context menus:', error)
      return null
    },
  )

  document.addEventListener('contextmenu', (event) => {
    event.preventDefault()
    const target = event.target
    if (!(target instanceof Element)) return
    const choice = classifyTarget(target, document.getSelection())
    if (choice.kind === 'none') return
    if (choice.kind === 'copy') {
      copyMenu.open(choice.text, event.clientX, event.clientY)
      return
    }
    copyMenu.close()
    choice.focusTarget.focus({ preventScroll: true })
    const { clientX, clientY } = event
    void menus.then(async (loaded) => {
      if (!loaded) return
      try {
        await (choice.kind === 'edit' ? loaded.edit : loaded.readonly).popup(clientX, clientY)
      } catch (error) {
        console.error('Failed to open the native context menu:', error)
      }
    })
  })
}
