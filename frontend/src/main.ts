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

// Browser tests reach the stores and answer the file dialogs through their
// hooks (testing/harness). Their runner asks for them with a flag it sets
// before the page's scripts run; a user's page never loads them.
if (isBrowserTransport() && (window as { __kavrinTestHooks?: unknown }).__kavrinTestHooks === true)
  void import('./testing/harness').then((m) => m.installHarness())
