// The desktop app for real: a GTK window with its web view on a private X
// server, the embedded page loaded and the core answering it.
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, test } from 'node:test'
import { colourCount, desktopBinary, pixel, screenshot, startDesktop, startXvfb } from './desktop.mjs'

let x
let app

before(async () => {
  assert.ok(existsSync(desktopBinary()), `${desktopBinary()} is not built`)
  x = await startXvfb()
  app = startDesktop(x.display)
})

after(async () => {
  await app?.stop()
  await x?.stop()
})

test('the main window loads the embedded page and the core answers it', async () => {
  await app.waitFor(/^kavrin: window main loaded kavrin:\/\/localhost\/$/)
  // The page's own script ran in the window labelled "main"...
  await app.waitFor(/CONSOLE LOG \[App\] Root mounted on window: main$/)
  // ...a shell operation went through the message handler and its answer came back...
  await app.waitFor(/^kavrin: ipc main plugin:event\|listen ok$/)
  // ...and so did a command of the core: the page logs the answer it got.
  const answered = await app.waitFor(/^kavrin: ipc main get_connections (ok|error)$/)
  if (answered.endsWith('error')) await app.waitFor(/CONSOLE ERROR Failed to load connections: /)
  // Start-up ran after the window opened: the settings file beside the
  // executable holds the defaults, written in the background (renamed into place whole).
  const settingsFile = join(app.dir, 'settings.json')
  for (const deadline = Date.now() + 15000; !existsSync(settingsFile) && Date.now() < deadline; ) {
    await new Promise((r) => setTimeout(r, 20))
  }
  const settings = JSON.parse(readFileSync(settingsFile, 'utf8'))
  assert.equal(settings.historyMaxTotal, 1000)
  assert.doesNotMatch(app.output(), /runtime error|AddressSanitizer|CRITICAL/)
})

test('the window shows the start page in the dark theme', async () => {
  await app.waitFor(/CONSOLE LOG \[App\] Root mounted on window: main$/)
  // The first frame after mounting needs a moment to reach the X server.
  let file
  let colours = 0
  for (const end = Date.now() + 30000; colours < 100 && Date.now() < end; ) {
    await new Promise((r) => setTimeout(r, 250))
    file = screenshot(x.display, join(app.dir, 'screen.png'))
    colours = colourCount(file)
  }
  // Text, icons and gradients: far from a blank or single-colour screen.
  assert.ok(colours >= 100, `only ${colours} colours on the screen`)
  // The window is centred on the 1400x1000 screen; inside it the page's
  // dark background, near #0a0b10..#1e293b.
  const [r, g, b] = pixel(file, 700, 900)
  assert.ok(r < 60 && g < 70 && b < 90, `pixel (700,900) is ${r},${g},${b}, not the dark theme`)
})

test('the app ends when asked to', async () => {
  await app.waitFor(/^kavrin: window main loaded/)
  process.kill(app.pid, 'SIGTERM')
  const { signal, code } = await app.exited
  assert.ok(signal === 'SIGTERM' || code === 0, `ended with ${code ?? signal}`)
})
