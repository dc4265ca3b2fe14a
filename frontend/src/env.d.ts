/// <reference types="vite/client" />

// The application's version as the build names it (get_app_version answers the same).
declare const __NIMBREL_VERSION__: string

declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
