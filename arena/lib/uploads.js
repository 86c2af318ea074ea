'use strict';
// A team's upload becomes a submission here: an archive (.zip, .tar.gz) or a single .py is unpacked in memory,
// checked against every limit, and only then stored on disk under its content hash. Uploads are hostile input:
// nothing is written before the whole upload has passed, and no archive is ever inflated past the limits.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');
const yauzl = require('yauzl');
const tarStream = require('tar-stream');

const MIB = 1024 * 1024;
const CACHE_DIR = '__pycache__';

const DEFAULT_LIMITS = Object.freeze({
  maxBytes: 5 * MIB,        // the upload itself, as sent
  maxTotalBytes: 20 * MIB,  // all files unpacked
  maxFiles: 200,
  maxPathLength: 200,      // bytes of a path inside the submission
  maxDepth: 10,            // directories above a file
  maxRatio: 100,           // unpacked / uploaded ...
  minRatioBytes: 1 * MIB,  // ... checked once the unpacked files pass this, so a tiny archive of text is no bomb
});

class UploadError extends Error {
  constructor(message) {
    super(message);
    this.name = 'UploadError';
  }
}

const utf8 = new TextDecoder('utf-8', {fatal: true});

function isUtf8(bytes) {
  try {
    utf8.decode(bytes);
    return true;
  } catch {
    return false;
  }
}

function kindOf(filename) {
  const name = String(filename || '').toLowerCase();
  if (name.endsWith('.zip')) return 'zip';
  if (name.endsWith('.tar.gz') || name.endsWith('.tgz')) return 'tar.gz';
  if (name.endsWith('.py')) return 'py';
  return null;
}

function formatBytes(n) {
  return n % MIB === 0 ? `${n / MIB} MiB` : `${n} bytes`;
}

// The bytes an archive may unpack to: the total limit, and for a large result also the ratio to the upload.
function unpackAllowance(uploadBytes, limits) {
  const byRatio = Math.max(limits.minRatioBytes, limits.maxRatio * uploadBytes);
  return Math.min(limits.maxTotalBytes, byRatio);
}

function tooLargeUnpacked(uploadBytes, limits) {
  if (unpackAllowance(uploadBytes, limits) < limits.maxTotalBytes) {
    return new UploadError(
        `the archive unpacks to more than ${limits.maxRatio} times its size ` +
        `(${formatBytes(uploadBytes)}): refused as an archive bomb`);
  }
  return new UploadError(`the archive unpacks to more than ${formatBytes(limits.maxTotalBytes)}`);
}

// Checks one entry name (raw bytes) and returns its normalised path inside the submission, or '' for the
// archive's root directory itself. Every refusal names the entry, as far as it can be shown.
function checkedPath(rawName, isDirectory, limits) {
  if (!isUtf8(rawName)) {
    return {error: `a file name is not UTF-8 text (bytes ${Buffer.from(rawName).subarray(0, 64).toString('hex')})`};
  }
  const name = utf8.decode(rawName);
  const shown = JSON.stringify(name.length > 120 ? name.slice(0, 120) + '…' : name);
  if (/[\u0000-\u001f\u007f]/.test(name)) return {error: `the path ${shown} contains control characters`};
  if (name.includes('\\')) return {error: `the path ${shown} contains a backslash; use / between directories`};
  if (name.startsWith('/') || /^[A-Za-z]:/.test(name)) return {error: `the path ${shown} is absolute`};
  const parts = name.split('/').filter((p) => p !== '' && p !== '.');
  if (parts.includes('..')) return {error: `the path ${shown} contains '..'`};
  if (!isDirectory && name.endsWith('/')) return {error: `the file ${shown} has a directory's name`};
  const normal = parts.join('/');
  if (Buffer.byteLength(normal) > limits.maxPathLength) {
    return {error: `the path ${shown} is longer than ${limits.maxPathLength} bytes`};
  }
  if (parts.length - (isDirectory ? 0 : 1) > limits.maxDepth) {
    return {error: `the path ${shown} is nested deeper than ${limits.maxDepth} directories`};
  }
  return {path: normal};
}

// Collects the entries of one archive and enforces the limits that span entries.
class Collector {
  constructor(uploadBytes, limits) {
    this.limits = limits;
    this.uploadBytes = uploadBytes;
    this.allowance = unpackAllowance(uploadBytes, limits);
    this.total = 0;
    this.files = new Map();
    this.directories = new Set();
  }

  // Claims a path for a file or directory entry; returns the normalised path or null for the root.
  claim(rawName, isDirectory) {
    const checked = checkedPath(rawName, isDirectory, this.limits);
    if (checked.error) throw new UploadError(checked.error);
    const p = checked.path;
    if (p === '') {
      if (!isDirectory) throw new UploadError('an archive entry has an empty name');
      return null;
    }
    const shown = JSON.stringify(p);
    if (isDirectory) {
      if (this.files.has(p)) throw new UploadError(`the path ${shown} is both a file and a directory`);
      if (this.directories.size >= this.limits.maxFiles) {
        throw new UploadError(`the archive has more than ${this.limits.maxFiles} directories`);
      }
      this.directories.add(p);
      return p;
    }
    if (this.files.has(p)) throw new UploadError(`the archive holds ${shown} more than once`);
    if (this.directories.has(p)) throw new UploadError(`the path ${shown} is both a file and a directory`);
    if (this.files.size >= this.limits.maxFiles) {
      throw new UploadError(`the archive has more than ${this.limits.maxFiles} files`);
    }
    this.files.set(p, null);
    return p;
  }

  // Counts bytes as they are unpacked; throws as soon as the allowance is passed.
  count(n) {
    this.total += n;
    if (this.total > this.allowance) throw tooLargeUnpacked(this.uploadBytes, this.limits);
  }

  // A size an entry declares up front: refused before anything of it is inflated.
  expect(n) {
    if (this.total + n > this.allowance) throw tooLargeUnpacked(this.uploadBytes, this.limits);
  }

  finish() {
    const files = [...this.files].map(([p, data]) => ({path: p, data}));
    // A file inside a directory that is itself a file ('a' and 'a/b'): the tree cannot hold both.
    for (const {path: p} of files) {
      const parts = p.split('/');
      for (let i = 1; i < parts.length; i++) {
        const parent = parts.slice(0, i).join('/');
        if (this.files.has(parent))
          throw new UploadError(`the path ${JSON.stringify(parent)} is both a file and a directory`);
      }
    }
    return files;
  }
}

const S_IFMT = 0o170000;
const UNIX = 3;  // the zip 'made by' system whose attributes carry st_mode
const FILE_TYPES = new Map([
  [0o100000, 'file'],
  [0o040000, 'directory'],
  [0o120000, 'symbolic link'],
  [0o020000, 'character device'],
  [0o060000, 'block device'],
  [0o010000, 'FIFO'],
  [0o140000, 'socket'],
]);

function corrupt(kind, err) {
  return new UploadError(`the ${kind} archive is corrupt or not a ${kind} file (${err.message})`);
}

function unpackZip(buffer, limits) {
  const collector = new Collector(buffer.length, limits);
  return new Promise((resolve, reject) => {
    yauzl.fromBuffer(buffer, {lazyEntries: true, decodeStrings: false, validateEntrySizes: true}, (err, zip) => {
      if (err) return reject(corrupt('zip', err));
      let failed = false;
      const fail = (e) => {
        if (failed) return;
        failed = true;
        zip.close();
        reject(e instanceof UploadError ? e : corrupt('zip', e));
      };
      // Directories come on top of files; an archive with more entries than both limits is refused unread.
      if (zip.entryCount > 2 * limits.maxFiles) {
        return fail(new UploadError(`the archive has more than ${limits.maxFiles} files`));
      }
      zip.on('error', fail);
      zip.on('end', () => {
        if (failed) return;
        try {
          resolve(collector.finish());
        } catch (e) {
          fail(e);
        }
      });
      zip.on('entry', (entry) => {
        if (failed) return;
        try {
          // Only an archive made on Unix keeps st_mode in the high half of the
          // attributes; without file-type bits (Python's zipfile.writestr) or
          // from another system (DOS attributes) the entry is a plain file or,
          // by its name, a directory. Only a type that says so is refused.
          const unix = entry.versionMadeBy >>> 8 === UNIX;
          const typeBits = unix ? (entry.externalFileAttributes >>> 16) & S_IFMT : 0;
          const type = typeBits === 0 ? null : FILE_TYPES.get(typeBits) || 'special file';
          const raw = entry.fileName;
          const named = raw[raw.length - 1] === 0x2f;  // '/'
          const isDirectory = type === 'directory' || (type === null && named);
          if (type !== null && type !== 'file' && type !== 'directory') {
            throw new UploadError(
                `${JSON.stringify(raw.toString('utf8'))} is a ${type}; only files and directories ` +
                `are accepted`);
          }
          const p = collector.claim(raw, isDirectory);
          if (isDirectory) return zip.readEntry();
          if (entry.isEncrypted()) throw new UploadError(`${JSON.stringify(p)} is encrypted`);
          collector.expect(entry.uncompressedSize);
          zip.openReadStream(entry, (e, stream) => {
            if (e) return fail(e);
            const chunks = [];
            stream.on('data', (chunk) => {
              try {
                collector.count(chunk.length);
                chunks.push(chunk);
              } catch (limitError) {
                stream.destroy();
                fail(limitError);
              }
            });
            stream.on('error', fail);
            stream.on('end', () => {
              if (failed) return;
              collector.files.set(p, Buffer.concat(chunks));
              zip.readEntry();
            });
          });
        } catch (e) {
          fail(e);
        }
      });
      zip.readEntry();
    });
  });
}

// Room for the tar format's own bytes around the files: a header and padding per entry, long-name records,
// and the end-of-archive blocks.
function tarOverhead(limits) {
  return (2 * limits.maxFiles + 2) * 3 * 512 + 20 * 512;
}

const TAR_TYPES = new Map([
  ['file', 'file'],
  ['contiguous-file', 'file'],
  ['directory', 'directory'],
  ['symlink', 'symbolic link'],
  ['link', 'hard link'],
  ['character-device', 'character device'],
  ['block-device', 'block device'],
  ['fifo', 'FIFO'],
]);

// The raw bytes of a tar entry's name. Names are read as latin1 so that every byte survives; a name from a pax
// record was already decoded as UTF-8 by the reader, where an invalid byte became U+FFFD.
function tarNameBytes(header) {
  if (header.pax && header.pax.path !== undefined) {
    if (header.pax.path.includes('\ufffd')) return Buffer.from([0xff]);
    return Buffer.from(header.pax.path, 'utf8');
  }
  return Buffer.from(header.name, 'latin1');
}

async function gunzipBounded(buffer, maxOutputLength) {
  return new Promise((resolve, reject) => {
    zlib.gunzip(buffer, {maxOutputLength}, (err, out) => (err ? reject(err) : resolve(out)));
  });
}

async function unpackTarGz(buffer, limits) {
  const collector = new Collector(buffer.length, limits);
  let tar;
  try {
    // Inflation stops at the limit: a bomb costs at most this much memory and time.
    tar = await gunzipBounded(buffer, collector.allowance + tarOverhead(limits));
  } catch (err) {
    if (err.code === 'ERR_BUFFER_TOO_LARGE') throw tooLargeUnpacked(buffer.length, limits);
    throw new UploadError(`the .tar.gz upload is not a valid gzip file (${err.message})`);
  }
  const extract = tarStream.extract({filenameEncoding: 'latin1'});
  const done = new Promise((resolve, reject) => {
    extract.on('finish', resolve);
    extract.on('error', reject);
  });
  extract.on('entry', (header, stream, next) => {
    let p;
    try {
      const type = TAR_TYPES.get(header.type) || `${header.type} entry`;
      const raw = tarNameBytes(header);
      if (type !== 'file' && type !== 'directory') {
        throw new UploadError(
            `${JSON.stringify(raw.toString('utf8'))} is a ${type}; only files and directories ` +
            `are accepted`);
      }
      p = collector.claim(raw, type === 'directory');
      if (type === 'file') collector.expect(header.size);
    } catch (e) {
      extract.destroy(e);
      return;
    }
    const chunks = [];
    stream.on('data', (chunk) => {
      try {
        collector.count(chunk.length);
        chunks.push(chunk);
      } catch (e) {
        extract.destroy(e);
      }
    });
    stream.on('end', () => {
      if (p !== null && header.type !== 'directory') collector.files.set(p, Buffer.concat(chunks));
      next();
    });
    stream.resume();
  });
  extract.end(tar);
  try {
    await done;
  } catch (err) {
    if (err instanceof UploadError) throw err;
    throw new UploadError(`the .tar.gz upload does not hold a valid tar archive (${err.message})`);
  }
  return collector.finish();
}

// The submission's identity: sha256 over its sorted manifest of "<sha256 of the file> <path>" lines, so the same
// files give the same hash whatever archive format or order they came in.
function submissionHash(files) {
  const manifest = [...files]
                       .sort((a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path)))
                       .map((f) => `${crypto.createHash('sha256').update(f.data).digest('hex')} ${f.path}\n`)
                       .join('');
  return crypto.createHash('sha256').update(manifest).digest('hex');
}

async function unpackSubmission(buffer, filename, limits = DEFAULT_LIMITS) {
  limits = {...DEFAULT_LIMITS, ...limits};
  if (!Buffer.isBuffer(buffer)) buffer = Buffer.from(buffer);
  const kind = kindOf(filename);
  if (kind === null) {
    throw new UploadError(
        `${JSON.stringify(String(filename || ''))} is neither a .zip, a .tar.gz (.tgz) nor a .py file`);
  }
  if (buffer.length > limits.maxBytes) {
    throw new UploadError(`the upload is larger than ${formatBytes(limits.maxBytes)}`);
  }
  let files;
  if (kind === 'py') {
    files = [{path: 'main.py', data: buffer}];
  } else if (kind === 'zip') {
    files = await unpackZip(buffer, limits);
  } else {
    files = await unpackTarGz(buffer, limits);
  }
  // Compiled caches are the engine's to make: an upload's own are left out,
  // so that a submission is its sources (and its hash theirs).
  files = files.filter((f) => !f.path.split('/').includes(CACHE_DIR));
  for (const f of files) {
    if (f.path.endsWith('.py') && !isUtf8(f.data)) throw new UploadError(`${f.path} is not UTF-8 text`);
  }
  if (!files.some((f) => f.path === 'main.py')) {
    const nested = files.find((f) => f.path.endsWith('/main.py'));
    const hint = nested ? ` (found ${nested.path}: pack the bot's directory contents, not the directory)` : '';
    throw new UploadError(`main.py is missing at the top of the archive${hint}`);
  }
  files.sort((a, b) => Buffer.compare(Buffer.from(a.path), Buffer.from(b.path)));
  return {files, hash: submissionHash(files)};
}

function makeWritable(dir) {
  fs.chmodSync(dir, 0o700);
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    if (entry.isDirectory()) makeWritable(path.join(dir, entry.name));
  }
}

function removeTree(dir) {
  if (!fs.existsSync(dir)) return;
  makeWritable(dir);
  fs.rmSync(dir, {recursive: true, force: true});
}

function sealTree(dir) {
  for (const entry of fs.readdirSync(dir, {withFileTypes: true})) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      sealTree(p);
    } else {
      fs.chmodSync(p, 0o444);
    }
  }
  fs.chmodSync(dir, 0o555);
}

function writeSynced(file, data) {
  const fd = fs.openSync(file, 'wx', 0o600);
  try {
    fs.writeSync(fd, data);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// Stores an unpacked submission as dataDir/submissions/<hash>/: written whole into a temporary directory beside
// it, sealed read-only and renamed into place, so a reader sees the complete submission or none. Storing the
// same hash again returns the directory already there.
function storeSubmission(dataDir, unpacked) {
  const {files, hash} = unpacked;
  if (!/^[0-9a-f]{64}$/.test(hash) || submissionHash(files) !== hash) {
    throw new Error('storeSubmission: the hash does not match the files');
  }
  const root = path.resolve(dataDir, 'submissions');
  const final = path.join(root, hash);
  fs.mkdirSync(root, {recursive: true});
  if (fs.existsSync(final)) return final;
  const temp = fs.mkdtempSync(path.join(root, `.incoming-${hash.slice(0, 12)}-`));
  try {
    for (const {path: p, data} of files) {
      const checked =
          checkedPath(Buffer.from(p), false, {...DEFAULT_LIMITS, maxPathLength: Infinity, maxDepth: Infinity});
      if (checked.error || checked.path !== p) throw new Error(`storeSubmission: unsafe path ${JSON.stringify(p)}`);
      const target = path.join(temp, ...p.split('/'));
      fs.mkdirSync(path.dirname(target), {recursive: true});
      writeSynced(target, data);
    }
    sealTree(temp);
    try {
      fs.renameSync(temp, final);
    } catch (err) {
      // Another store of the same files won the race: theirs is identical.
      if ((err.code === 'ENOTEMPTY' || err.code === 'EEXIST') && fs.existsSync(final)) {
        removeTree(temp);
        return final;
      }
      throw err;
    }
    const fd = fs.openSync(root, 'r');
    try {
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    return final;
  } catch (err) {
    removeTree(temp);
    throw err;
  }
}

// Removes what stores cut short by a crash left behind (their temporary directories); for the server's start,
// when no store is running.
function removeIncompleteSubmissions(dataDir) {
  const root = path.resolve(dataDir, 'submissions');
  if (!fs.existsSync(root)) return [];
  const removed = fs.readdirSync(root).filter((name) => name.startsWith('.incoming-'));
  for (const name of removed) removeTree(path.join(root, name));
  return removed;
}

// A stored submission as a .tar.gz: its files in their sorted order, with
// neutral owners, modes and times, so that the same files pack the same and
// unpack to the same content hash.
function packSubmission(dir) {
  const files = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(dir, rel), {withFileTypes: true})) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory() && e.name === CACHE_DIR) continue;  // the engine's caches, made after the upload
      if (e.isDirectory())
        walk(r);
      else if (e.isFile())
        files.push(r);
    }
  };
  walk('');
  files.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  const pack = tarStream.pack();
  for (const f of files) {
    pack.entry(
        {name: f, mode: 0o644, mtime: new Date(0), uid: 0, gid: 0, uname: '', gname: ''},
        fs.readFileSync(path.join(dir, ...f.split('/'))));
  }
  pack.finalize();
  return new Promise((resolve, reject) => {
    const chunks = [];
    pack.on('data', (c) => chunks.push(c));
    pack.on('end', () => resolve(zlib.gzipSync(Buffer.concat(chunks))));
    pack.on('error', reject);
  });
}

module.exports = {
  packSubmission,
  unpackSubmission,
  storeSubmission,
  removeIncompleteSubmissions,
  submissionHash,
  UploadError,
  DEFAULT_LIMITS,
};
