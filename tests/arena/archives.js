'use strict';
// Small writers for the archives the upload tests need, hostile ones included: every byte of a fixture is made
// here, so no opaque binary lives in the repository.

const zlib = require('node:zlib');

function asBuffer(x) {
  return Buffer.isBuffer(x) ? x : Buffer.from(x, 'utf8');
}

// A zip archive. Entries: { name: string | Buffer, data?, mode? (unix st_mode, e.g. 0o120777 for a symlink),
// attributes? (the raw external attributes), system? (the 'made by' system), store?: true (no compression), deflated?:
// Buffer (raw deflate bytes to use as they are), size? (the uncompressed size to declare, true or not) }.
function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const e of entries) {
    const name = asBuffer(e.name);
    const data = asBuffer(e.data || '');
    const method = e.store ? 0 : 8;
    const body = e.deflated || (e.store ? data : zlib.deflateRawSync(data));
    const size = e.size !== undefined ? e.size : data.length;
    const crc = e.deflated ? 0 : zlib.crc32(data);
    const utf8Flag = Buffer.isBuffer(e.name) ? 0 : 0x800;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(utf8Flag, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(name.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    // Made on Unix (3; the high half of the attributes is st_mode) unless `system` says otherwise (0: MS-DOS).
    central.writeUInt16LE(((e.system ?? 3) << 8) | 20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(utf8Flag, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(body.length, 20);
    central.writeUInt32LE(size, 24);
    central.writeUInt16LE(name.length, 28);
    const isDir = name[name.length - 1] === 0x2f;
    const mode = e.mode !== undefined ? e.mode : isDir ? 0o040755 : 0o100644;
    central.writeUInt32LE(e.attributes ?? ((mode << 16) >>> 0) + (isDir ? 0x10 : 0), 38);
    central.writeUInt32LE(offset, 42);
    locals.push(local, name, body);
    centrals.push(central, name);
    offset += local.length + name.length + body.length;
  }
  const cd = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(cd.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, cd, end]);
}

const TAR_TYPES = {
  file: '0',
  link: '1',
  symlink: '2',
  char: '3',
  block: '4',
  directory: '5',
  fifo: '6',
  pax: 'x'
};

function octal(n, width) {
  return n.toString(8).padStart(width - 1, '0') + '\0';
}

function tarHeader({name, type = 'file', size = 0, linkname = ''}) {
  const h = Buffer.alloc(512);
  asBuffer(name).copy(h, 0, 0, 100);
  h.write(octal(type === 'directory' ? 0o755 : 0o644, 8), 100, 'ascii');
  h.write(octal(0, 8), 108, 'ascii');
  h.write(octal(0, 8), 116, 'ascii');
  h.write(octal(size, 12), 124, 'ascii');
  h.write(octal(0, 12), 136, 'ascii');
  h.write(TAR_TYPES[type], 156, 'ascii');
  asBuffer(linkname).copy(h, 157, 0, 100);
  h.write('ustar\u000000', 257, 'binary');
  h.fill(' ', 148, 156);
  let sum = 0;
  for (const b of h) sum += b;
  h.write(octal(sum, 7) + ' ', 148, 'ascii');
  return h;
}

function padded(data) {
  const pad = (512 - (data.length % 512)) % 512;
  return Buffer.concat([data, Buffer.alloc(pad)]);
}

// A tar archive (not compressed). Entries: { name: string | Buffer, data?, type? (file, directory, symlink,
// link, char, block, fifo), linkname?, paxPath? (a pax record naming the entry, for long or non-ASCII paths) }.
function tar(entries) {
  const parts = [];
  for (const e of entries) {
    const data = asBuffer(e.data || '');
    if (e.paxPath !== undefined) {
      const path = asBuffer(e.paxPath);
      let record = Buffer.concat([Buffer.from(' path='), path, Buffer.from('\n')]);
      let length = record.length + 2;
      while (String(length).length + record.length !== length) length = String(length).length + record.length;
      record = Buffer.concat([Buffer.from(String(length)), record]);
      parts.push(tarHeader({name: 'PaxHeader', type: 'pax', size: record.length}), padded(record));
    }
    parts.push(tarHeader({...e, size: data.length}), padded(data));
  }
  parts.push(Buffer.alloc(1024));
  return Buffer.concat(parts);
}

function tarGz(entries) {
  return zlib.gzipSync(tar(entries));
}

// Raw deflate bytes that inflate to `mebibytes` MiB of zeros, made without ever holding them: one flushed block
// of a MiB of zeros, repeated, then an empty final block.
function zerosDeflated(mebibytes) {
  const block = zlib.deflateRawSync(Buffer.alloc(1024 * 1024), {finishFlush: zlib.constants.Z_SYNC_FLUSH});
  return Buffer.concat([...Array(mebibytes).fill(block), Buffer.from([0x03, 0x00])]);
}

// A gzip stream of the given raw deflate body (its checksum is not right: a reader that stops at its limits
// never gets that far).
function gzipOf(deflated) {
  const header = Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3]);
  return Buffer.concat([header, deflated, Buffer.alloc(8)]);
}

module.exports = {
  zip,
  tar,
  tarGz,
  tarHeader,
  zerosDeflated,
  gzipOf
};
