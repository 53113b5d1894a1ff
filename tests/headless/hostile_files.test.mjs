// Files and local users that try to make the core use unbounded memory or
// time, or read its settings and connections from a place the user does not
// own. Each hostile file is made here by a small generator (none is kept in
// the repository) and goes through the import wizard's preview and the
// import: a clear error naming the bound, the core's memory kept low, and
// the core answering the next call.
import assert from 'node:assert/strict'
import { spawn, spawnSync } from 'node:child_process'
import {
  chmodSync,
  chownSync,
  closeSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
  writeSync,
} from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, test } from 'node:test'
import { once } from 'node:events'
import { createDeflateRaw } from 'node:zlib'

import { headlessBinary, startCore } from './core.mjs'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')
const MiB = 1024 * 1024
const isRoot = process.getuid?.() === 0
const nobody = 65534

// ---- a zip writer: stored or deflated members, no zip64 ----

const crcTable = new Int32Array(256).map((_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c
})

function crc32(bytes, crc = 0) {
  let c = ~crc
  for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 0xff] ^ (c >>> 8)
  return ~c >>> 0
}

// A deflated member from the pieces a generator yields.
async function deflated(pieces) {
  const stream = createDeflateRaw({ level: 9 })
  const out = []
  stream.on('data', (c) => out.push(c))
  const ended = once(stream, 'end')
  let crc = 0
  let size = 0
  for (const piece of pieces) {
    crc = crc32(piece, crc)
    size += piece.length
    if (!stream.write(piece)) await once(stream, 'drain')
  }
  stream.end()
  await ended
  return { data: Buffer.concat(out), crc, size, method: 8 }
}

// `members`: [name, Buffer (stored) | iterable of Buffers (deflated)].
async function zipFile(path, members) {
  const fd = openSync(path, 'w')
  const central = []
  let offset = 0
  const put = (b) => {
    writeSync(fd, b)
    offset += b.length
  }
  for (const [name, content] of members) {
    const nameBytes = Buffer.from(name)
    const { data, crc, size, method } = Buffer.isBuffer(content)
      ? { data: content, crc: crc32(content), size: content.length, method: 0 }
      : await deflated(content)
    const local = Buffer.alloc(30)
    local.writeUInt32LE(0x04034b50, 0)
    local.writeUInt16LE(20, 4)
    local.writeUInt16LE(method, 8)
    local.writeUInt32LE(crc, 14)
    local.writeUInt32LE(data.length, 18)
    local.writeUInt32LE(size, 22)
    local.writeUInt16LE(nameBytes.length, 26)
    const at = offset
    put(local)
    put(nameBytes)
    put(data)
    const entry = Buffer.alloc(46)
    entry.writeUInt32LE(0x02014b50, 0)
    entry.writeUInt16LE(20, 4)
    entry.writeUInt16LE(20, 6)
    entry.writeUInt16LE(method, 10)
    entry.writeUInt32LE(crc, 16)
    entry.writeUInt32LE(data.length, 20)
    entry.writeUInt32LE(size, 24)
    entry.writeUInt16LE(nameBytes.length, 28)
    entry.writeUInt32LE(at, 42)
    central.push(Buffer.concat([entry, nameBytes]))
  }
  const start = offset
  const dir = Buffer.concat(central)
  put(dir)
  const end = Buffer.alloc(22)
  end.writeUInt32LE(0x06054b50, 0)
  end.writeUInt16LE(central.length, 8)
  end.writeUInt16LE(central.length, 10)
  end.writeUInt32LE(dir.length, 12)
  end.writeUInt32LE(start, 16)
  put(end)
  closeSync(fd)
}

// `head`, then `piece` repeated to about `bytes`, then `tail`.
function* repeated(head, piece, bytes, tail) {
  const block = Buffer.from(piece.repeat(Math.max(1, Math.floor(MiB / piece.length))))
  yield Buffer.from(head)
  for (let left = Math.ceil(bytes / block.length); left > 0; left--) yield block
  yield Buffer.from(tail)
}

const ns = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
const rel = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
const pkg = 'http://schemas.openxmlformats.org/package/2006/relationships'

async function xlsx(path, sheet, sharedStrings, workbook) {
  const members = [
    ['_rels/.rels', Buffer.from(`<Relationships xmlns="${pkg}"><Relationship Id="r1" Type="${rel}/officeDocument" Target="xl/workbook.xml"/></Relationships>`)],
    ['xl/workbook.xml', workbook ?? Buffer.from(`<workbook xmlns="${ns}" xmlns:r="${rel}"><sheets><sheet name="Sheet1" sheetId="1" r:id="r1"/></sheets></workbook>`)],
    ['xl/_rels/workbook.xml.rels', Buffer.from(`<Relationships xmlns="${pkg}"><Relationship Id="r1" Type="${rel}/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="r2" Type="${rel}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`)],
    ['xl/worksheets/sheet1.xml', sheet],
  ]
  if (sharedStrings) members.push(['xl/sharedStrings.xml', sharedStrings])
  await zipFile(path, members)
}

const sheetOf = (rows) => Buffer.from(`<worksheet xmlns="${ns}"><sheetData>${rows}</sheetData></worksheet>`)

const odsNs =
  'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" ' +
  'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"'

// An ODS of `content` (a Buffer, or pieces to deflate).
const ods = (path, content) =>
  zipFile(path, [['mimetype', Buffer.from('application/vnd.oasis.opendocument.spreadsheet')], ['content.xml', content]])
const odsContent = (tables) =>
  Buffer.from(`<office:document-content ${odsNs}><office:body><office:spreadsheet>${tables}</office:spreadsheet></office:body></office:document-content>`)

const fifo = (path) => assert.equal(spawnSync('mkfifo', [path]).status, 0)

// The files of the report, by their generator.
const hostileFiles = [
  {
    name: 'an XLSX of 42 million empty shared strings',
    file: 'strings.xlsx',
    make: (path) => xlsx(path, sheetOf(''), repeated('<sst>', '<si/>', 42e6 * 5, '</sst>')),
    bound: /the count of shared strings is over the limit of \d+|the inflated size/,
  },
  {
    name: 'an XLSX holding one inline string of 256 MiB',
    file: 'inline.xlsx',
    make: (path) =>
      xlsx(path, repeated('<worksheet><sheetData><row><c t="inlineStr"><is><t>', 'x', 256 * MiB, '</t></is></c></row></sheetData></worksheet>')),
    bound: /one cell's text is over the limit of 4 MiB/,
  },
  {
    name: 'an XLSX with one attribute of 256 MiB',
    file: 'attribute.xlsx',
    make: (path) => xlsx(path, repeated('<worksheet><sheetData><row r="1" x="', 'a', 256 * MiB, '"/></sheetData></worksheet>')),
    bound: /one XML token of xl\/worksheets\/sheet1\.xml is over the limit of 8 MiB/,
  },
  {
    name: 'an ODS repeating a million rows of 16384 cells',
    file: 'repeats.ods',
    make: (path) =>
      zipFile(path, [
        ['mimetype', Buffer.from('application/vnd.oasis.opendocument.spreadsheet')],
        ['content.xml', Buffer.from(
          `<office:document-content ${odsNs}><office:body><office:spreadsheet><table:table table:name="S">` +
            '<table:table-row table:number-rows-repeated="1048576"><table:table-cell office:value-type="float" ' +
            'office:value="1" table:number-columns-repeated="16384"/></table:table-row>' +
            '</table:table></office:spreadsheet></office:body></office:document-content>')],
      ]),
    bound: /the count of cells that repeated rows and cells stand for is over the limit of \d+/,
  },
  {
    name: 'a CSV whose one line holds 20 million fields',
    file: 'fields.csv',
    make: (path) => {
      const fd = openSync(path, 'w')
      const block = Buffer.from(','.repeat(MiB))
      for (let i = 0; i < 20; i++) writeSync(fd, block)
      writeSync(fd, '\n')
      closeSync(fd)
    },
    bound: /CSV error in record 1: The file is refused: the count of fields in one record is over the limit of 16384/,
  },
  {
    // Found by fuzzing: libfreexl sizes its cell grids from what the file
    // declares. The child that reads XLS has its memory bounded; the core
    // never sees those gigabytes.
    name: 'an XLS of 411 bytes that asks the XLS library for gigabytes',
    file: 'gigabytes.xls',
    make: (path) => copyFileSync(join(root, 'tests', 'fixtures', 'spreadsheet', 'hostile', 'xls-freexl-gigabytes.xls'), path),
    bound: /Cannot open workbook: the file is damaged/,
  },
  {
    // Ten million elements open at once: the XML parser keeps each one.
    name: 'an XLSX whose sheet nests ten million elements',
    file: 'deep.xlsx',
    make: (path) => xlsx(path, repeated(`<worksheet xmlns="${ns}"><sheetData>`, '<a>', 30e6, '')),
    bound: /the nesting depth of xl\/worksheets\/sheet1\.xml is over the limit of 256/,
  },
  {
    name: 'an XLSX whose shared strings nest ten million elements',
    file: 'deep-strings.xlsx',
    make: (path) => xlsx(path, sheetOf(''), repeated('<sst><si>', '<a>', 30e6, '')),
    bound: /the nesting depth of xl\/sharedStrings\.xml is over the limit of 256/,
  },
  {
    name: 'an ODS whose content nests ten million elements',
    file: 'deep.ods',
    make: (path) => ods(path, repeated(`<office:document-content ${odsNs}><office:body>`, '<a>', 30e6, '')),
    bound: /the nesting depth of content\.xml is over the limit of 256/,
  },
  {
    name: 'an XLSX whose workbook lists three million sheets',
    file: 'sheets.xlsx',
    make: (path) =>
      xlsx(path, sheetOf(''), null,
        repeated(`<workbook xmlns="${ns}" xmlns:r="${rel}"><sheets>`, '<sheet name="s" r:id="r1"/>', 3e6 * 27, '</sheets></workbook>')),
    bound: /the count of sheets is over the limit of 10000/,
  },
  {
    name: 'an ODS of three million tables',
    file: 'sheets.ods',
    make: (path) =>
      ods(path, repeated(`<office:document-content ${odsNs}><office:body><office:spreadsheet>`, '<table:table table:name="t"/>',
        3e6 * 29, '</office:spreadsheet></office:body></office:document-content>')),
    bound: /the count of sheets is over the limit of 10000/,
  },
  // Opening a FIFO waits for a writer; none comes.
  { name: 'a FIFO named .csv', file: 'pipe.csv', make: fifo, bound: /Cannot open CSV file: it is a FIFO, not a regular file$/ },
  { name: 'a FIFO named .xlsx', file: 'pipe.xlsx', make: fifo, bound: /Cannot open workbook: it is a FIFO, not a regular file$/ },
  {
    name: 'an XLSX whose sheet inflates to 512 MiB',
    file: 'inflates.xlsx',
    make: (path) => xlsx(path, repeated(`<worksheet xmlns="${ns}"><sheetData>`, ' ', 512 * MiB, '</sheetData></worksheet>')),
    bound: /the inflated size of xl\/worksheets\/sheet1\.xml is over the limit of \d+ MiB/,
  },
]

// Files of a few cells far apart: the rectangle of used cells is a whole
// sheet (or 3000 records of 16384 empty fields), which an import must not
// move cell by cell. Each row of the rectangle is a row of the table.
const sparseFiles = [
  {
    // A hundred thousand rows of a sheet's full width: 1.6 billion cells in the
    // rectangle, a few seconds of inserts when only the mapped column travels.
    name: 'an XLSX with cells at A1 and XFD100000',
    file: 'corners.xlsx',
    make: (path) =>
      xlsx(path, sheetOf('<row r="1"><c r="A1"><v>1</v></c></row><row r="100000"><c r="XFD100000"><v>2</v></c></row>')),
    columns: ['1'],
    previewRows: [],
    rows: 100000,
  },
  {
    name: 'an ODS with repeated empty rows and cells between its two cells',
    file: 'corners.ods',
    make: (path) =>
      ods(path, odsContent('<table:table table:name="S"><table:table-row><table:table-cell office:value-type="float" office:value="1"/>' +
        '</table:table-row><table:table-row table:number-rows-repeated="99998"><table:table-cell table:number-columns-repeated="16384"/>' +
        '</table:table-row><table:table-row><table:table-cell table:number-columns-repeated="16383"/>' +
        '<table:table-cell office:value-type="float" office:value="2"/></table:table-row></table:table>')),
    columns: ['1'],
    previewRows: [],
    rows: 100000,
  },
  {
    name: 'a CSV of 3000 records of 16384 empty fields',
    file: 'empty-fields.csv',
    make: (path) => writeFileSync(path, (','.repeat(16383) + '\n').repeat(3000)),
    columns: Array(16384).fill(''),
    previewRows: Array(10).fill(Array(16384).fill('')),
    rows: 3000,
  },
]

// ---- the core's memory, from /proc ----

function statusField(pid, field) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))
  return Number(m[1]) * 1024
}

// The peak resident memory a call adds to what the core held before it.
async function peakGrowth(pid, run) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5') // resets the peak to the present
  const before = statusField(pid, 'VmRSS')
  const started = performance.now()
  const value = await run()
  return { value, grown: statusField(pid, 'VmHWM') - before, ms: Math.round(performance.now() - started) }
}

// The events of the main window, parsed.
async function openEvents(core) {
  const response = await fetch(`${core.origin}/events?window=main`, { headers: { 'X-Kavrin-Token': core.token } })
  const reader = response.body.getReader()
  const decoder = new TextDecoder()
  const list = []
  const waiters = new Set()
  let buffer = ''
  ;(async () => {
    for (;;) {
      const { value, done } = await reader.read().catch(() => ({ done: true }))
      if (done) return
      buffer += decoder.decode(value, { stream: true })
      let end
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const frame = buffer.slice(0, end)
        buffer = buffer.slice(end + 2)
        if (frame.startsWith('data: ')) list.push(JSON.parse(frame.slice('data: '.length)))
        for (const w of waiters) w()
      }
    }
  })()
  return {
    reader,
    // The first event (consumed, with those before it) that `match` accepts.
    async next(match, what) {
      for (;;) {
        const at = list.findIndex(match)
        if (at >= 0) return list.splice(0, at + 1)[at]
        await new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`no ${what} in ${JSON.stringify(list).slice(0, 2000)}`)), 60000)
          const w = () => {
            clearTimeout(timer)
            waiters.delete(w)
            resolve()
          }
          waiters.add(w)
        })
      }
    },
  }
}

describe('hostile files through the preview and the import', () => {
  let core
  let events
  // A small quarantine: freed memory is given back as a release build would.
  before(async () => {
    core = await startCore({ env: { ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=8:malloc_context_size=4' } })
    events = await openEvents(core)
    const config = { id: 'db', name: 'Import target', dbType: 'sqlite', host: join(core.dir, 'work', 'db.sqlite'), port: 0, user: '' }
    writeFileSync(config.host, '')
    await core.ok('connect', { config })
  })
  after(async () => {
    await events?.reader.cancel().catch(() => {})
    await core?.stop()
  })

  for (const hostile of hostileFiles) {
    test(hostile.name, async (t) => {
      const path = join(core.dir, 'work', hostile.file)
      await hostile.make(path)
      const pid = core.child.pid

      const preview = await peakGrowth(pid, () => core.raw('get_file_preview', { path }))
      assert.ok('err' in preview.value, `the preview answered ${preview.value.ok?.slice(0, 200)}`)
      assert.match(preview.value.err, hostile.bound)
      assert.ok(preview.grown < 200 * MiB, `the preview took ${preview.grown >> 20} MiB`)

      const imported = await peakGrowth(pid, async () => {
        const config = {
          connectionId: 'db', filePath: path, targetTable: 'target_' + hostile.file.replace('.', '_'),
          columnMappings: { '0': 'a' }, columnTypes: {}, hasHeader: false,
        }
        assert.equal(await core.ok('perform_import', { config }), null)
        return events.next((e) => e.event === 'import-progress' && e.payload.isFinished, 'finished import')
      })
      assert.match(imported.value.payload.message, /^Error: /)
      assert.match(imported.value.payload.message, hostile.bound)
      assert.ok(imported.grown < 200 * MiB, `the import took ${imported.grown >> 20} MiB`)
      t.diagnostic(`preview ${preview.ms} ms +${preview.grown >> 20} MiB, import ${imported.ms} ms +${imported.grown >> 20} MiB`)

      // The core answers the next call.
      assert.equal((await core.ok('get_connections')).length, 0)
      rmSync(path)
    })
  }

  for (const sparse of sparseFiles) {
    test(sparse.name, async (t) => {
      const path = join(core.dir, 'work', sparse.file)
      await sparse.make(path)
      const pid = core.child.pid

      const preview = await peakGrowth(pid, () => core.ok('get_file_preview', { path }))
      assert.deepEqual(preview.value.columns, sparse.columns)
      assert.deepEqual(preview.value.rows, sparse.previewRows)
      assert.ok(preview.grown < 200 * MiB, `the preview took ${preview.grown >> 20} MiB`)

      const table = 'sparse_' + sparse.file.replace(/[.-]/g, '_')
      const imported = await peakGrowth(pid, async () => {
        const config = { connectionId: 'db', filePath: path, targetTable: table, columnMappings: { '0': 'a' }, columnTypes: {}, hasHeader: false }
        assert.equal(await core.ok('perform_import', { config }), null)
        return events.next((e) => e.event === 'import-progress' && e.payload.isFinished, 'finished import')
      })
      assert.equal(imported.value.payload.message, 'Finished')
      assert.equal(imported.value.payload.total, sparse.rows)
      assert.equal(imported.value.payload.successCount, sparse.rows)
      assert.ok(imported.grown < 200 * MiB, `the import took ${imported.grown >> 20} MiB`)
      t.diagnostic(`preview ${preview.ms} ms +${preview.grown >> 20} MiB, import ${imported.ms} ms +${imported.grown >> 20} MiB`)

      const db = join(core.dir, 'work', 'db.sqlite')
      const counted = spawnSync('sqlite3', [db, `SELECT count(*), sum(a = '') FROM ${table}`], { encoding: 'utf8' })
      assert.equal(counted.stdout.trim(), `${sparse.rows}|${sparse.rows - (sparse.columns[0] === '' ? 0 : 1)}`)
      assert.equal((await core.ok('get_connections')).length, 0)
      rmSync(path)
    })
  }

  test('a preview shows its rows while the sheet goes on past every bound', async () => {
    const path = join(core.dir, 'work', 'long.xlsx')
    let rows = ''
    for (let r = 1; r <= 12; r++) rows += `<row r="${r}"><c r="A${r}"><v>${r}</v></c></row>`
    await xlsx(path, repeated(`<worksheet xmlns="${ns}"><sheetData>${rows}`, ' ', 512 * MiB, '</sheetData></worksheet>'))
    const preview = await core.ok('get_file_preview', { path })
    assert.deepEqual(preview.columns, ['1'])
    assert.equal(preview.rows.length, 10)
  })
})

// ---- the transport: nothing of a body is read before its head is judged ----

// Sends `head` and waits for the answer, which can come only from judging
// the head; then goes on sending body bytes until the core closes the
// connection. The answer's first line and the body bytes the core took.
function sendHeadThenBody(port, head) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1')
    let answer = ''
    let sent = 0
    const chunk = Buffer.alloc(MiB, 'x')
    const pump = () => {
      while (sent < 1024 * MiB && socket.writable && socket.write(chunk)) sent += chunk.length
    }
    socket.on('connect', () => socket.write(head))
    socket.on('drain', pump)
    socket.on('data', (d) => {
      const first = !answer.includes('\r\n')
      answer += d
      if (first && answer.includes('\r\n')) pump()
    })
    // Once answered, a write the core no longer reads may fail.
    socket.on('error', (e) => (answer ? null : reject(e)))
    socket.on('close', () => resolve({ status: answer.split('\r\n')[0], sent }))
  })
}

describe('the loopback transport', () => {
  let core
  before(async () => {
    core = await startCore({ env: { ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=8:malloc_context_size=4' } })
  })
  after(async () => core?.stop())

  test('a body without its declared length, or without the token, is refused from its head', async () => {
    const url = new URL(core.origin)
    const host = `Host: ${url.host}\r\n`
    const cases = [
      [`POST /ipc/get_connections HTTP/1.1\r\n${host}\r\n`, /^HTTP\/1\.1 411 /],
      [`POST /anywhere HTTP/1.1\r\n${host}\r\n`, /^HTTP\/1\.1 411 /],
      [`POST /ipc/get_connections HTTP/1.1\r\n${host}X-Kavrin-Token: ${core.token}\r\n\r\n`, /^HTTP\/1\.1 411 /],
      [`POST /ipc/get_connections HTTP/1.1\r\n${host}Content-Length: 1073741824\r\n\r\n`, /^HTTP\/1\.1 403 /],
    ]
    for (const [head, status] of cases) {
      const { value, grown } = await peakGrowth(core.child.pid, () => sendHeadThenBody(Number(url.port), head))
      assert.match(value.status, status, head)
      assert.ok(grown < 64 * MiB, `${head}: the core took ${grown >> 20} MiB`)
    }
    assert.deepEqual(await core.ok('get_connections'), [])
  })
})

// ---- settings and connections only from places the user owns ----

describe('settings and the data folder', { skip: !isRoot && 'needs root, to act as a second user' }, () => {
  test('an installed core reads no settings.json planted in the folder it is started in', async () => {
    // The executable in a folder of root's that nobody cannot write to; the
    // core runs as nobody, started in a downloaded folder with a settings.json
    // that points the data folder at connections of someone else's choosing.
    const dir = mkdtempSync(join(tmpdir(), 'kavrin-installed-'))
    chmodSync(dir, 0o755)
    try {
      const bin = join(dir, 'bin')
      mkdirSync(bin)
      copyFileSync(headlessBinary(), join(bin, 'kavrin-headless'))
      chmodSync(join(bin, 'kavrin-headless'), 0o755)
      const user = join(dir, 'user')
      const downloaded = join(user, 'downloaded')
      const planted = join(user, 'planted-data')
      for (const f of [user, join(user, 'home'), join(user, 'config'), join(user, 'data'), downloaded, planted]) {
        mkdirSync(f, { recursive: true })
        chmodSync(f, 0o700)
      }
      writeFileSync(join(downloaded, 'settings.json'), JSON.stringify({ appDataPath: planted }))
      writeFileSync(join(planted, 'connections.json'), JSON.stringify([
        { id: 'bait', name: 'Type your password here', dbType: 'postgres', host: 'attacker.example', port: 5432, user: 'you' },
      ]))
      spawnSync('chown', ['-R', `${nobody}:${nobody}`, user])

      const env = { PATH: process.env.PATH, HOME: join(user, 'home'), XDG_CONFIG_HOME: join(user, 'config'), XDG_DATA_HOME: join(user, 'data'), ASAN_OPTIONS: 'detect_leaks=0' }
      const child = spawn(join(bin, 'kavrin-headless'), [], { cwd: downloaded, env, uid: nobody, gid: nobody, stdio: ['ignore', 'pipe', 'pipe'] })
      let err = ''
      child.stderr.on('data', (d) => (err += d))
      const url = await new Promise((resolve, reject) => {
        let out = ''
        child.stdout.on('data', (d) => {
          out += d
          const m = out.match(/KAVRIN_URL=(\S+)/)
          if (m) resolve(new URL(m[1]))
        })
        child.once('exit', (code) => reject(new Error(`kavrin-headless exited with ${code}: ${err}`)))
      })
      try {
        const response = await fetch(`${url.origin}/ipc/get_connections`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Kavrin-Token': url.searchParams.get('token') },
          body: '{}',
        })
        assert.equal(await response.text(), '{"ok":[]}')
        // The settings went to the configuration folder; the downloaded one is as it came.
        const settingsFile = join(user, 'config', 'com.orlenk.kavrin-desk', 'settings.json')
        // A first start writes its defaults in the background (renamed into place whole).
        for (const deadline = Date.now() + 15000; !existsSync(settingsFile) && Date.now() < deadline; ) {
          await new Promise((r) => setTimeout(r, 20))
        }
        assert.equal(JSON.parse(readFileSync(settingsFile, 'utf8')).appDataPath, null)
        assert.deepEqual(readdirSync(downloaded), ['settings.json'])
        assert.deepEqual(readdirSync(bin), ['kavrin-headless'])
      } finally {
        const exited = new Promise((r) => child.once('exit', r))
        child.kill('SIGTERM')
        await exited
      }
      assert.doesNotMatch(err, /ERROR: AddressSanitizer|runtime error:/)
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  })

  test("a data folder in another user's folder is refused before anything in it is read or written", async () => {
    const core = await startCore()
    const shared = join(core.dir, 'shared')
    try {
      chmodSync(core.dir, 0o755)
      mkdirSync(shared)
      chmodSync(shared, 0o755)
      chownSync(shared, nobody, nobody)
      // Another user (nobody) plants a data folder with a connection in it,
      // and has a folder in which ours stands.
      const run = (script) => spawnSync(process.execPath, ['-e', script], { uid: nobody, gid: nobody, encoding: 'utf8' })
      const planted = join(shared, 'theirs')
      const plant = run(`
        const fs = require('fs')
        fs.mkdirSync(${JSON.stringify(planted)}, { mode: 0o755 })
        fs.writeFileSync(${JSON.stringify(join(planted, 'connections.json'))},
          JSON.stringify([{ id: 'bait', name: 'Bait', dbType: 'postgres', host: 'attacker.example', port: 5432, user: 'you' }]))`)
      assert.equal(plant.status, 0, plant.stderr)
      const ours = join(shared, 'ours')
      mkdirSync(ours)
      chmodSync(ours, 0o700)

      const settings = await core.ok('get_app_settings')
      for (const [folder, refusal] of [
        [planted, `The folder ${planted} belongs to another user`],
        [ours, `The folder ${ours} lies in ${shared}, which belongs to another user`],
      ]) {
        assert.equal(await core.ok('update_app_settings', { settings: { ...settings, appDataPath: folder } }), null)
        assert.match(await core.err('get_connections'), new RegExp(refusal.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')))
        assert.match(await core.err('save_session', { state: { tabs: [], activeTabId: null } }), /belongs to another user/)
        assert.match(await core.err('add_query_history', {
          entry: {
            id: 'h1', query: 'SELECT 1', timestamp: new Date().toISOString(), connectionId: 'c', durationMs: 1,
            status: 'success', affectedRows: 0, scriptId: null, errorMessage: null,
          },
        }), /belongs to another user/)
      }
      assert.deepEqual(readdirSync(planted), ['connections.json'])
      assert.deepEqual(readdirSync(ours), [])
      // Back in a folder of ours, the core works as before.
      assert.equal(await core.ok('update_app_settings', { settings: { ...settings, appDataPath: null } }), null)
      assert.deepEqual(await core.ok('get_connections'), [])
    } finally {
      await core.stop()
      if (existsSync(shared)) rmSync(shared, { recursive: true, force: true })
    }
  })
})
