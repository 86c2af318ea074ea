// Temporary stand-in for uploads.js (same interface) until it lands: a
// single .py or a .tar.gz of regular files, with the basic limits.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const tar = require('tar-stream');
class UploadError extends Error {
  constructor(m) {
    super(m);
    this.name = 'UploadError';
  }
}
const DEFAULT_LIMITS = { maxBytes: 5 << 20, maxTotalBytes: 20 << 20, maxFiles: 200, maxPathLength: 200, maxDepth: 10, maxRatio: 100 };
function hashOf(files) {
  const h = crypto.createHash('sha256');
  for (const f of [...files].sort((x, y) => (x.path < y.path ? -1 : 1))) h.update(f.path + '\0' + f.data.length + '\0').update(f.data);
  return h.digest('hex');
}
async function unpackSubmission(buffer, filename, limits = DEFAULT_LIMITS) {
  if (buffer.length > limits.maxBytes) throw new UploadError('the upload is too large');
  let files = [];
  if (filename.endsWith('.py')) files = [{ path: 'main.py', data: buffer }];
  else if (/\.(tar\.gz|tgz)$/.test(filename)) {
    const raw = zlib.gunzipSync(buffer, { maxOutputLength: limits.maxTotalBytes });
    const ex = tar.extract();
    await new Promise((resolve, reject) => {
      ex.on('entry', (h, stream, next) => {
        const chunks = [];
        stream.on('data', (c) => chunks.push(c));
        stream.on('end', () => {
          const p = h.name.replace(/^\.\//, '');
          if (h.type === 'file') {
            if (p.startsWith('/') || p.split('/').includes('..')) return reject(new UploadError(`unsafe path ${p}`));
            files.push({ path: p, data: Buffer.concat(chunks) });
          } else if (h.type !== 'directory') return reject(new UploadError(`${p}: only regular files are allowed`));
          next();
        });
        stream.resume();
      });
      ex.on('finish', resolve);
      ex.on('error', (e) => reject(new UploadError(`not a valid archive: ${e.message}`)));
      ex.end(raw);
    });
  } else throw new UploadError('send a .zip, .tar.gz or .py file');
  if (files.length > limits.maxFiles) throw new UploadError('too many files');
  if (!files.some((f) => f.path === 'main.py')) throw new UploadError('no main.py at the top of the upload');
  return { files, hash: hashOf(files) };
}
function storeSubmission(dataDir, unpacked) {
  const dest = path.join(dataDir, 'submissions', unpacked.hash);
  if (fs.existsSync(dest)) return dest;
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  const tmp = fs.mkdtempSync(path.join(path.dirname(dest), '.tmp-'));
  for (const f of unpacked.files) {
    fs.mkdirSync(path.dirname(path.join(tmp, f.path)), { recursive: true });
    fs.writeFileSync(path.join(tmp, f.path), f.data, { mode: 0o444 });
  }
  fs.renameSync(tmp, dest);
  return dest;
}
module.exports = { unpackSubmission, storeSubmission, UploadError, DEFAULT_LIMITS };
