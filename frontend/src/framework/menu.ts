import { hostRequest } from './bridge'

// The platform's predefined menu items.
export type PredefinedItem = 'undo' | 'redo' | 'cut' | 'copy' | 'paste' | 'select_all' | 'separator'

export class NativeMenu {
  private constructor(private readonly id: number) {}

  static async create(items: PredefinedItem[]): Promise<NativeMenu> {
    return new NativeMenu(await hostRequest('menu_create', { items }))
  }

  // Pops the menu up at a position in the window's logical pixels.
  async popup(x: number, y: number): Promise<void> {
    await hostRequest('menu_popup', { id: this.id, x: Math.round(x), y: Math.round(y) })
  }
}
