import { createPinia } from 'pinia'
import { createApp } from 'vue'
import App from './App.vue'
import { isBrowserTransport } from './bridge'
import { setDefaultGridHost } from './components/grid/gridHost'
import { installStoreHosts } from './components/grid/storeGridHost'
import { router } from './router'
import './styles/global.css'

const app = createApp(App).use(createPinia()).use(router)
installStoreHosts(setDefaultGridHost)
app.mount('#app')

// In a plain browser (kavrin-headless, for development and browser tests) the
// shell's stores are reachable from the console and the tests.
if (isBrowserTransport()) void import('./testing/harness').then((m) => m.installHarness())
