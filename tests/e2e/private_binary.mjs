// A program placed in a test's private folder: the core keeps its settings
// beside its executable, so each run needs the binary in a folder of its own.
// A hard link costs nothing; a copy of a sanitized build is over 100 MB a run,
// written to disk again and again on a busy machine. Another file system gets
// the copy.
import { copyFileSync, linkSync } from 'node:fs'

export function placeBinary(from, to) {
  try {
    linkSync(from, to)
  } catch (e) {
    if (e.code !== 'EXDEV' && e.code !== 'EPERM' && e.code !== 'EMLINK') throw e
    copyFileSync(from, to)
  }
}
