// Desktop start-up and idle memory of kavrin under Xvfb, against a peer run
// the same way: a blank GTK + WebKitGTK window whose page posts one script
// message (bench/desktop/peer_blank_webview.cpp).
//   node bench/desktop/bench_desktop.mjs BUILD_DIR [runs]
// Cold start: from spawning the process to the first answer of a core
// command reaching the page (kavrin) / the first script message (peer).
// Idle memory: RSS and PSS of the process and its WebKit helpers (web and
// network processes), 3 s after that.
import { readFileSync, readdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { startDesktop, startXvfb } from '../../tests/e2e/desktop.mjs'

const buildDir = resolve(process.argv[2] ?? 'build')
const runs = Number(process.argv[3] ?? 5)
const kavrin = join(buildDir, 'kavrin')
const peer = join(buildDir, 'peer_blank_webview')

function descendants(pid) {
  const parent = new Map()
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      parent.set(Number(name), ppid)
    } catch {
      /* gone meanwhile */
    }
  }
  const tree = [pid]
  for (let i = 0; i < tree.length; i++) {
    for (const [child, ppid] of parent) if (ppid === tree[i]) tree.push(child)
  }
  return tree
}

function memoryKb(pid) {
  let rss = 0
  let pss = 0
  for (const p of descendants(pid)) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8')
      rss += Number(rollup.match(/^Rss:\s+(\d+)/m)?.[1] ?? 0)
      pss += Number(rollup.match(/^Pss:\s+(\d+)/m)?.[1] ?? 0)
    } catch {
      /* gone meanwhile */
    }
  }
  return { rss, pss, processes: descendants(pid).length }
}

async function once(display, binary, answered) {
  const app = startDesktop(display, binary)
  try {
    await app.waitFor(answered, 60000)
    const line = app.lines.find((l) => answered.test(l.line))
    const startMs = Number(line.at - app.started) / 1e6
    await new Promise((r) => setTimeout(r, 3000))
    return { startMs, ...memoryKb(app.pid) }
  } finally {
    await app.stop()
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

const x = await startXvfb()
try {
  const ours = []
  const theirs = []
  for (let i = 0; i < runs; i++) {
    ours.push(await once(x.display, kavrin, /^kavrin: ipc main get_connections (ok|error)$/))
    theirs.push(await once(x.display, peer, /^answered$/))
  }
  const k = {
    start: median(ours.map((r) => r.startMs)),
    rss: median(ours.map((r) => r.rss)) / 1024,
    pss: median(ours.map((r) => r.pss)) / 1024,
    procs: ours[0].processes,
  }
  const p = {
    start: median(theirs.map((r) => r.startMs)),
    rss: median(theirs.map((r) => r.rss)) / 1024,
    pss: median(theirs.map((r) => r.pss)) / 1024,
    procs: theirs[0].processes,
  }
  console.log(`desktop, median of ${runs} runs under Xvfb (peer: blank GTK + WebKitGTK window painted on the CPU, one script message)`)
  console.log(`  cold start to first answered command: kavrin ${k.start.toFixed(0)} ms, peer ${p.start.toFixed(0)} ms, ratio ${(k.start / p.start).toFixed(2)} (goal < 500 ms)`)
  console.log(`  idle PSS (${k.procs} / ${p.procs} processes): kavrin ${k.pss.toFixed(1)} MB, peer ${p.pss.toFixed(1)} MB, ratio ${(k.pss / p.pss).toFixed(2)} (goal < 150 MB)`)
  console.log(`  idle RSS: kavrin ${k.rss.toFixed(1)} MB, peer ${p.rss.toFixed(1)} MB, ratio ${(k.rss / p.rss).toFixed(2)}`)
} finally {
  await x.stop()
}
