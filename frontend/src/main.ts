import { createApp } from 'vue'
import App from './App.vue'
import { exposeFramework } from './framework'
import { installContextMenus } from './shell/contextMenu'
import { installKeyAndDragGuards } from './shell/keysAndDragging'
import './styles/shell.css'

exposeFramework()
installContextMenus()
const root = document.getElementById('app') as HTMLElement
installKeyAndDragGuards(root)
createApp(App).mount(root)
