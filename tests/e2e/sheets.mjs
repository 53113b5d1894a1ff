// Reads the files the app writes without the app: CSV by RFC 4180, XLSX
// through Python's own zip and XML readers.
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'

export function readCsv(file) {
  const text = readFileSync(file, 'utf8').replace(/^\uFEFF/, '')
  const records = []
  let record = []
  let field = ''
  let quoted = false
  for (let i = 0; i < text.length; i++) {
    const c = text[i]
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') (field += '"'), i++
      else if (c === '"') quoted = false
      else field += c
    } else if (c === '"') quoted = true
    else if (c === ',') record.push(field), (field = '')
    else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++
      record.push(field)
      records.push(record)
      record = []
      field = ''
    } else field += c
  }
  if (field !== '' || record.length > 0) record.push(field), records.push(record)
  return records
}

const XLSX_READER = String.raw`
import json, re, sys, zipfile
import xml.etree.ElementTree as ET
ns = {'m': 'http://schemas.openxmlformats.org/spreadsheetml/2006/main',
      'r': 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'}
z = zipfile.ZipFile(sys.argv[1])
shared = []
if 'xl/sharedStrings.xml' in z.namelist():
    for si in ET.fromstring(z.read('xl/sharedStrings.xml')).findall('m:si', ns):
        shared.append(''.join(t.text or '' for t in si.iter('{%s}t' % ns['m'])))
rels = {r.get('Id'): r.get('Target') for r in ET.fromstring(z.read('xl/_rels/workbook.xml.rels'))}
out = []
for sheet in ET.fromstring(z.read('xl/workbook.xml')).find('m:sheets', ns):
    target = rels[sheet.get('{%s}id' % ns['r'])].lstrip('/')
    path = target if target.startswith('xl/') else 'xl/' + target
    rows = []
    for row in ET.fromstring(z.read(path)).iter('{%s}row' % ns['m']):
        cells = {}
        for c in row.findall('m:c', ns):
            col = re.match(r'[A-Z]+', c.get('r')).group(0)
            index = 0
            for ch in col: index = index * 26 + ord(ch) - 64
            kind = c.get('t')
            v = c.find('m:v', ns)
            if kind == 's': value = shared[int(v.text)]
            elif kind == 'inlineStr': value = ''.join(t.text or '' for t in c.iter('{%s}t' % ns['m']))
            else: value = v.text if v is not None else ''
            cells[index - 1] = value
        rows.append([cells.get(i, '') for i in range(max(cells) + 1 if cells else 0)])
    out.append({'name': sheet.get('name'), 'rows': rows})
print(json.dumps(out))
`

// The sheets of a workbook in order: {name, rows: [[cell text]]}.
export function readXlsx(file) {
  return JSON.parse(execFileSync('python3', ['-c', XLSX_READER, file], { encoding: 'utf8' }))
}
