// Packs every file of a built front end folder into one table for the
// executable: "KAVASSET", u32 record count, then per record u32 path size,
// the path ("/" + relative path, "/" separators), u32 data size and the
// file's bytes Brotli-compressed. All integers little-endian.
// Usage: node pack_assets.mjs <folder> <output file>
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const [folder, output] = process.argv.slice(2);
if (!folder || !output) {
  console.error('usage: pack_assets.mjs <folder> <output>');
  process.exit(2);
}

function walk(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...walk(full));
    else if (entry.isFile()) out.push(full);
  }
  return out;
}

const files = walk(folder).sort();
const parts = [Buffer.from('KAVASSET', 'latin1')];
const u32 = (n) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n);
  return b;
};
parts.push(u32(files.length));
for (const file of files) {
  const key = '/' + path.relative(folder, file).split(path.sep).join('/');
  const data = fs.readFileSync(file);
  const packed = zlib.brotliCompressSync(data, {
    params: {
      // The best ratio for all but the largest files, which would slow every build.
      [zlib.constants.BROTLI_PARAM_QUALITY]: data.length > (1 << 20) ? 9 : 11,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: data.length,
    },
  });
  const keyBytes = Buffer.from(key, 'utf8');
  parts.push(u32(keyBytes.length), keyBytes, u32(packed.length), packed);
}
const blob = Buffer.concat(parts);
// Rewrite only on change, so the executable relinks only when the front end did.
if (!fs.existsSync(output) || !fs.readFileSync(output).equals(blob)) {
  fs.mkdirSync(path.dirname(output), { recursive: true });
  fs.writeFileSync(output, blob);
}
