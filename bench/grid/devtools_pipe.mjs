// A Chromium for the grid benchmark, driven over its DevTools pipe with no
// domain enabled but the few a measurement asks for. Playwright enables the
// Network domain in every page and worker it attaches to, so the browser
// reports each piece of the reply worker's body to it: for a million rows,
// about 850 events a run, near a second of processor time between the browser,
// its network service and the renderer, which a user's window never spends.
import { spawn } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { distFile } from '../../tests/e2e/support.mjs'

// The switches Playwright 1.66 starts its headless Chromium with, so that the
// page runs as it did under Playwright.
const SWITCHES = [
  '--disable-field-trial-config',
  '--disable-background-networking',
  '--disable-background-timer-throttling',
  '--disable-backgrounding-occluded-windows',
  '--disable-back-forward-cache',
  '--disable-breakpad',
  '--disable-component-extensions-with-background-pages',
  '--disable-component-update',
  '--no-default-browser-check',
  '--disable-default-apps',
  '--disable-dev-shm-usage',
  '--disable-edgeupdater',
  '--disable-extensions',
  '--disable-features=AvoidUnnecessaryBeforeUnloadCheckSync,DestroyProfileOnBrowserClose,HttpsUpgrades,HttpsFirstBalancedModeAutoEnable,LensOverlay,MediaRouter,PaintHolding,SuppressFullscreenFromUnfocusedView,ThirdPartyStoragePartitioning,AvoidCorsURLLoaderRestartOnRedirect,TcpPortRandomizationWin,OptimizationHints,NetworkTimeServiceQuerying,AimEnabled,PreconnectToSearch,msForceBrowserSignIn,msEdgeUpdateLaunchServicesPreferredVersion',
  '--enable-features=CDPScreenshotNewSurface,SkipListAccountsWithoutGaiaCookies',
  '--allow-pre-commit-input',
  '--disable-hang-monitor',
  '--disable-ipc-flooding-protection',
  '--disable-popup-blocking',
  '--disable-prompt-on-repost',
  '--disable-renderer-backgrounding',
  '--disable-updater-scheduler',
  '--force-color-profile=srgb',
  '--metrics-recording-only',
  '--optimization-guide-performance-class=8',
  '--no-first-run',
  '--password-store=basic',
  '--use-mock-keychain',
  '--no-service-autorun',
  '--disable-search-engine-choice-screen',
  '--unsafely-disable-devtools-self-xss-warnings',
  '--enable-unsafe-swiftshader',
  '--edge-skip-compat-layer-relaunch',
  '--disable-stack-profiler',
  '--disable-infobars',
  '--disable-sync',
  '--do-not-de-elevate',
  '--headless',
  '--hide-scrollbars',
  '--mute-audio',
  '--blink-settings=primaryHoverType=2,availableHoverTypes=2,primaryPointerType=4,availablePointerTypes=4',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-startup-window',
]

export async function startPipeBrowser(executablePath) {
  const profile = mkdtempSync(join(tmpdir(), 'kavrin-bench-browser-'))
  // fd 3: what the browser reads; fd 4: what it writes. Messages end with NUL.
  const child = spawn(executablePath, [...SWITCHES, '--remote-debugging-pipe', `--user-data-dir=${profile}`], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'],
  })
  let stderr = ''
  child.stderr.on('data', (d) => (stderr = (stderr + d).slice(-4000)))
  const [toBrowser, fromBrowser] = [child.stdio[3], child.stdio[4]]
  let nextId = 1
  const waiting = new Map()
  const listeners = new Set()
  let held = Buffer.alloc(0)
  fromBrowser.on('data', (chunk) => {
    held = Buffer.concat([held, chunk])
    for (let end = held.indexOf(0); end >= 0; end = held.indexOf(0)) {
      const message = JSON.parse(held.subarray(0, end).toString('utf8'))
      held = held.subarray(end + 1)
      if (message.id !== undefined) {
        const w = waiting.get(message.id)
        waiting.delete(message.id)
        if (message.error) w?.reject(new Error(`${w.method}: ${message.error.message}`))
        else w?.resolve(message.result)
      } else {
        for (const l of listeners) l(message)
      }
    }
  })
  const exited = new Promise((resolve) => child.on('exit', resolve))
  child.on('exit', () => {
    for (const w of waiting.values()) w.reject(new Error(`the browser exited: ${stderr}`))
    waiting.clear()
  })
  const send = (method, params = {}, sessionId) =>
    new Promise((resolve, reject) => {
      const id = nextId++
      waiting.set(id, { resolve, reject, method })
      toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0')
    })
  await send('Browser.getVersion')

  return {
    // A page in a fresh browser context, `width` x `height`, whose scripts see
    // `init` run first; with `dist`, the page's own files come from there.
    async newPage({ width, height, init, dist }) {
      const { browserContextId } = await send('Target.createBrowserContext', { disposeOnDetach: true })
      const { targetId } = await send('Target.createTarget', { url: 'about:blank', browserContextId })
      const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true })
      const call = (method, params) => send(method, params, sessionId)
      let served = null
      if (dist) {
        served = (message) => {
          if (message.sessionId !== sessionId || message.method !== 'Fetch.requestPaused') return
          const { file, type } = distFile(dist, new URL(message.params.request.url).pathname)
          const { requestId } = message.params
          let body
          try {
            body = readFileSync(file).toString('base64')
          } catch {
            void call('Fetch.failRequest', { requestId, errorReason: 'FileNotFound' }).catch(() => {})
            return
          }
          const headers = [{ name: 'Content-Type', value: type }]
          void call('Fetch.fulfillRequest', { requestId, responseCode: 200, responseHeaders: headers, body }).catch(() => {})
        }
        listeners.add(served)
      }
      await call('Page.enable')
      await call('Page.addScriptToEvaluateOnNewDocument', { source: init })
      await call('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false })
      return {
        call,
        // Only the page's own files are held back, never the core's replies.
        // Answers once the page has loaded, as Playwright's goto does.
        async goto(url) {
          if (dist) {
            const { origin } = new URL(url)
            // '?' stands for any one symbol: the page's own address, with its token.
            const patterns = ['/?token=*', '/index.html*', '/assets/*', '/favicon*'].map((p) => ({ urlPattern: `${origin}${p}` }))
            await call('Fetch.enable', { patterns })
          }
          const loaded = new Promise((resolve) => {
            const heard = (message) => {
              if (message.sessionId !== sessionId || message.method !== 'Page.loadEventFired') return
              listeners.delete(heard)
              resolve()
            }
            listeners.add(heard)
          })
          await call('Page.navigate', { url })
          await loaded
        },
        // The value of `fn(arg)` run in the page, awaited.
        async evaluate(fn, arg) {
          const { result, exceptionDetails } = await call('Runtime.evaluate', {
            expression: `(${fn.toString()})(${JSON.stringify(arg ?? null)})`,
            awaitPromise: true,
            returnByValue: true,
          })
          if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text)
          return result.value
        },
        async waitFor(fn, arg, timeoutMs = 30_000) {
          const until = Date.now() + timeoutMs
          for (;;) {
            try {
              if (await this.evaluate(fn, arg)) return
            } catch {
              // The page is still loading.
            }
            if (Date.now() > until) throw new Error(`waited ${timeoutMs} ms for ${fn}`)
            await new Promise((r) => setTimeout(r, 25))
          }
        },
        async close() {
          if (served) listeners.delete(served)
          await send('Target.disposeBrowserContext', { browserContextId })
        },
      }
    },
    async close() {
      await send('Browser.close').catch(() => {})
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))])
      child.kill('SIGKILL')
      rmSync(profile, { recursive: true, force: true })
    },
  }
}
