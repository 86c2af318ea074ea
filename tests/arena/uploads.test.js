'use strict';
// Submissions: what a team may upload, every refusal of a hostile upload, and the content-addressed store.

const test = require('node:test');
const assert = require('node:assert/strict');
const {spawnSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const {ARENA} = require('./support.js');

const {unpackSubmission, storeSubmission, removeIncompleteSubmissions, submissionHash, UploadError, DEFAULT_LIMITS} =
    require(path.join(ARENA, 'lib', 'uploads.js'));
const {zip, tar, tarGz, tarHeader, zerosDeflated, gzipOf} = require('./archives.js');

const MAIN = 'from velim import Controller\n\nclass Player:\n    def run(self, c: Controller):\n        pass\n';
const MIB = 1024 * 1024;
const PEAK_AT_START = process.resourceUsage().maxRSS * 1024;

function manyFiles(n) {
  return [
    {name: 'main.py', data: MAIN},
    ...Array.from({length: n - 1}, (_, i) => ({name: `lib/m${i}.py`, data: `X = ${i}\n`}))
  ];
}

// A gzipped tar of one file entry that declares `mebibytes` MiB and whose body is that many MiB of zeros.
function tarGzOfZeros(mebibytes) {
  const header = tarHeader({name: 'main.py', size: mebibytes * MIB});
  const headerDeflated = zlib.deflateRawSync(header, {finishFlush: zlib.constants.Z_SYNC_FLUSH});
  return gzipOf(Buffer.concat([headerDeflated, zerosDeflated(mebibytes)]));
}

test('a bot arrives as a .zip, a .tar.gz or a single .py', async (t) => {
  const entries = [
    {name: 'main.py', data: MAIN}, {name: 'lib/', data: ''}, {name: 'lib/helpers.py', data: 'def f():\n    return 1\n'},
    {name: 'données/carte.txt', data: 'é\n'},
    {name: 'maps/weights.bin', data: Buffer.from([0, 255, 254, 1])},  // data files need not be text
  ];
  const fromZip = await unpackSubmission(zip(entries), 'bot.zip');
  assert.deepEqual(
      fromZip.files.map((f) => f.path), ['données/carte.txt', 'lib/helpers.py', 'main.py', 'maps/weights.bin']);
  assert.equal(fromZip.files.find((f) => f.path === 'maps/weights.bin').data.toString('hex'), '00fffe01');
  assert.match(fromZip.hash, /^[0-9a-f]{64}$/);

  await t.test('the same files in another format and order have the same hash', async () => {
    const reordered = [entries[4], entries[2], {name: './main.py', data: MAIN}, entries[3]];
    for (const [bytes, filename] of [
             [tarGz(reordered), 'bot.tar.gz'], [tarGz(reordered), 'BOT.TGZ'], [zip([...entries].reverse()), 'x.ZIP']]) {
      const other = await unpackSubmission(bytes, filename);
      assert.equal(other.hash, fromZip.hash, filename);
      assert.deepEqual(other.files, fromZip.files);
    }
    const changed = await unpackSubmission(zip([...entries.slice(1), {name: 'main.py', data: MAIN + '#\n'}]), 'b.zip');
    assert.notEqual(changed.hash, fromZip.hash);
  });

  await t.test('a single .py becomes main.py', async () => {
    const single = await unpackSubmission(Buffer.from(MAIN), 'my_bot.py');
    assert.deepEqual(single.files, [{path: 'main.py', data: Buffer.from(MAIN)}]);
    assert.equal(single.hash, submissionHash([{path: 'main.py', data: Buffer.from(MAIN)}]));
  });

  await t.test('long names through pax records and archives at the limits are accepted', async () => {
    const deep = Array.from({length: 10}, (_, i) => `d${i}`).join('/') + '/x.py';  // 10 directories: the limit
    const long = 'p/' +
        'n'.repeat(DEFAULT_LIMITS.maxPathLength - 5) + '.py';  // exactly 200 bytes
    const got = await unpackSubmission(
        tarGz(
            [{name: 'main.py', data: MAIN}, {name: 'ignored', paxPath: long, data: 'A = 1\n'}, {name: deep, data: ''}]),
        'bot.tar.gz');
    assert.deepEqual(got.files.map((f) => f.path), [deep, 'main.py', long].sort());
    assert.equal((await unpackSubmission(zip(manyFiles(DEFAULT_LIMITS.maxFiles)), 'b.zip')).files.length, 200);
  });
});

test('common zips are accepted: a mode without file-type bits or DOS attributes is a plain file', async () => {
  // As Python's zipfile.writestr writes them: st_mode 0o600, no type bits.
  const python = spawnSync('python3', [
    '-c', `
import io, sys, zipfile
out = io.BytesIO()
with zipfile.ZipFile(out, "w") as z:
    z.writestr("main.py", "class Player:\\n    def run(self, c):\\n        pass\\n")
    z.writestr("lib/util.py", "X = 1\\n")
sys.stdout.buffer.write(out.getvalue())`
  ]);
  assert.equal(python.status, 0, String(python.stderr));
  const written = await unpackSubmission(python.stdout, 'bot.zip');
  assert.deepEqual(written.files.map((f) => f.path), ['lib/util.py', 'main.py']);
  const cases = [
    ['Unix mode without type bits', {mode: 0o644}],
    ['no attributes at all', {attributes: 0}],
    ['made on MS-DOS, archive bit', {system: 0, attributes: 0x20}],
    ['made on MS-DOS, read-only', {system: 0, attributes: 0x01}],
    ['made on MS-DOS with stray high bits', {system: 0, attributes: (0o120777 << 16) >>> 0}],
  ];
  for (const [name, extra] of cases) {
    const got = await unpackSubmission(zip([{name: 'main.py', data: MAIN, ...extra}, {name: 'd/', data: ''}]), 'b.zip');
    assert.deepEqual(got.files.map((f) => f.path), ['main.py'], name);
  }
  // What really says link, device or FIFO is still refused.
  for (const [mode, type] of [
           [0o120777, 'symbolic link'], [0o020644, 'character device'], [0o060644, 'block device'], [0o010644, 'FIFO'],
           [0o140644, 'socket']]) {
    await assert.rejects(
        unpackSubmission(zip([{name: 'main.py', data: MAIN}, {name: 'x', mode}]), 'b.zip'),
        new RegExp(`^UploadError: "x" is a ${type}`));
  }
});

test('what ./velim submit packs is accepted as it is', (t) => {
  const python = process.env.VELIM_PYTHON || process.env.VELIM_PYTHON_EXECUTABLE || 'python3';
  const bot = fs.mkdtempSync(path.join(os.tmpdir(), 'velim-submit-pack-'));
  t.after(() => fs.rmSync(bot, {recursive: true, force: true}));
  const long = 'deep/' +
      'n'.repeat(150) + '.py';  // past the 100 bytes of a plain tar name
  const files =
      {'main.py': MAIN, 'données/é.py': 'É = 1\n', [long]: 'L = 1\n', '__pycache__/main.cpython-313.pyc': 'x'};
  for (const [rel, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(bot, rel)), {recursive: true});
    fs.writeFileSync(path.join(bot, rel), text);
  }
  const tools = path.join(__dirname, '..', '..', 'tools');
  const packed = spawnSync(python, [
    '-c',
    'import sys; sys.path.insert(0, sys.argv[1]); from velim_cli import submit; ' +
        'sys.stdout.buffer.write(submit.pack(sys.argv[2])[0])',
    tools, bot
  ]);
  if (packed.error) return t.skip(`no Python to run the client with: ${packed.error.message}`);
  assert.equal(packed.status, 0, String(packed.stderr));
  return unpackSubmission(packed.stdout, 'bot.tar.gz').then((got) => {
    assert.deepEqual(
        got.files.map((f) => [f.path, f.data.toString()]),
        [[long, 'L = 1\n'], ['données/é.py', 'É = 1\n'], ['main.py', MAIN]].sort());
  });
});

// Every refusal: [what, filename, bytes, the message, limits?]. None of them may write anything (unpacking
// touches no disk) and each says clearly what is wrong.
const HOSTILE = [
  [
    'zip bomb declaring its size', 'b.zip', zip([{name: 'main.py', deflated: zerosDeflated(2048), size: 2 ** 31}]),
    /^the archive unpacks to more than 20 MiB$/
  ],
  [
    'zip bomb by ratio', 'b.zip', zip([{name: 'main.py', deflated: zerosDeflated(5), size: 5 * MIB}]),
    /^the archive unpacks to more than 100 times its size \(\d+ bytes\): refused as an archive bomb$/
  ],
  [
    'zip bomb spread over entries', 'b.zip', zip([
      {name: 'main.py', data: MAIN},
      ...Array.from({length: 30}, (_, i) => ({name: `z${i}`, deflated: zerosDeflated(1), size: MIB}))
    ]),
    /^the archive unpacks to more than 100 times its size/
  ],
  [
    'zip bomb lying about its size', 'b.zip', zip([{name: 'main.py', deflated: zerosDeflated(2048), size: 1000}]),
    /^the zip archive is corrupt or not a zip file \(too many bytes in the stream/
  ],
  ['tar bomb', 'b.tar.gz', tarGzOfZeros(4096), /^the archive unpacks to more than 20 MiB$/],
  ['tar bomb by ratio', 'b.tgz', tarGzOfZeros(5), /^the archive unpacks to more than 100 times its size/],
  ['upload too large', 'b.py', Buffer.alloc(5 * MIB + 1, 0x20), /^the upload is larger than 5 MiB$/],
  [
    'zip ../x', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: '../x', data: 'x'}]),
    /^the path "\.\.\/x" contains '\.\.'$/
  ],
  ['zip a/../../x', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: 'a/../../x', data: 'x'}]), /contains '\.\.'/],
  [
    'zip /etc/x', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: '/etc/x', data: 'x'}]),
    /^the path "\/etc\/x" is absolute$/
  ],
  ['zip C:\\x', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: 'C:\\x', data: 'x'}]), /backslash/],
  ['zip C:/x', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: 'C:/x', data: 'x'}]), /is absolute/],
  ['zip ..\\x', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: '..\\x', data: 'x'}]), /contains a backslash/],
  ['tar ../x', 'b.tar.gz', tarGz([{name: 'main.py', data: MAIN}, {name: '../x', data: 'x'}]), /contains '\.\.'/],
  ['tar /etc/x', 'b.tar.gz', tarGz([{name: 'main.py', data: MAIN}, {name: '/etc/x', data: 'x'}]), /is absolute/],
  [
    'tar pax path a/../../x', 'b.tar.gz',
    tarGz([{name: 'main.py', data: MAIN}, {name: 'harmless', paxPath: 'a/../../x', data: 'x'}]), /contains '\.\.'/
  ],
  [
    'zip symlink', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: 'l', data: '/etc/passwd', mode: 0o120777}]),
    /^"l" is a symbolic link; only files and directories are accepted$/
  ],
  [
    'zip symlink as main.py', 'b.zip', zip([{name: 'main.py', data: '/etc/passwd', mode: 0o120777}]),
    /is a symbolic link/
  ],
  [
    'tar symlink', 'b.tar.gz', tarGz([{name: 'main.py', data: MAIN}, {name: 'l', type: 'symlink', linkname: '/etc'}]),
    /^"l" is a symbolic link/
  ],
  [
    'tar hardlink', 'b.tar.gz',
    tarGz([{name: 'main.py', data: MAIN}, {name: 'h', type: 'link', linkname: '/etc/passwd'}]), /^"h" is a hard link/
  ],
  [
    'tar character device', 'b.tar.gz', tarGz([{name: 'main.py', data: MAIN}, {name: 'c', type: 'char'}]),
    /"c" is a character device/
  ],
  [
    'tar block device', 'b.tar.gz', tarGz([{name: 'main.py', data: MAIN}, {name: 'd', type: 'block'}]),
    /"d" is a block device/
  ],
  ['tar FIFO', 'b.tar.gz', tarGz([{name: 'main.py', data: MAIN}, {name: 'f', type: 'fifo'}]), /"f" is a FIFO/],
  ['zip FIFO', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: 'f', mode: 0o010644}]), /"f" is a FIFO/],
  ['zip too many files', 'b.zip', zip(manyFiles(201)), /^the archive has more than 200 files$/],
  ['tar too many files', 'b.tar.gz', tarGz(manyFiles(201)), /^the archive has more than 200 files$/],
  [
    'path too long', 'b.zip', zip([
      {name: 'main.py', data: MAIN}, {
        name: 'p/' +
            'n'.repeat(199),
        data: ''
      }
    ]),
    /is longer than 200 bytes$/
  ],
  [
    'path too deep', 'b.tar.gz',
    tarGz([{name: 'main.py', data: MAIN}, {name: Array(12).fill('d').join('/'), data: ''}]),
    /is nested deeper than 10 directories$/
  ],
  [
    'non-UTF-8 main.py', 'b.zip', zip([{name: 'main.py', data: Buffer.from([0x78, 0x3d, 0xff, 0xfe, 0x0a])}]),
    /^main\.py is not UTF-8 text$/
  ],
  [
    'non-UTF-8 module', 'b.tar.gz',
    tarGz([{name: 'main.py', data: MAIN}, {name: 'lib/u.py', data: Buffer.from('s = "\xe9"\n', 'latin1')}]),
    /^lib\/u\.py is not UTF-8 text$/
  ],
  ['non-UTF-8 single .py', 'b.py', Buffer.from('# caf\xe9\n', 'latin1'), /^main\.py is not UTF-8 text$/],
  [
    'zip non-UTF-8 name', 'b.zip',
    zip([{name: 'main.py', data: MAIN}, {name: Buffer.from([0x63, 0x61, 0x66, 0xe9]), data: ''}]),
    /^a file name is not UTF-8 text \(bytes 636166e9\)$/
  ],
  [
    'tar non-UTF-8 name', 'b.tar.gz',
    tarGz([{name: 'main.py', data: MAIN}, {name: Buffer.from([0x63, 0xe9]), data: ''}]), /a file name is not UTF-8/
  ],
  [
    'tar pax non-UTF-8 name', 'b.tar.gz',
    tarGz([{name: 'main.py', data: MAIN}, {name: 'ok', paxPath: Buffer.from([0x63, 0xff]), data: ''}]),
    /a file name is not UTF-8/
  ],
  [
    'zip name with a control character', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: 'a\nb', data: ''}]),
    /contains control characters/
  ],
  [
    'zip duplicate name', 'b.zip', zip([{name: 'main.py', data: MAIN}, {name: 'main.py', data: 'evil()\n'}]),
    /^the archive holds "main\.py" more than once$/
  ],
  [
    'tar duplicate after ./', 'b.tar.gz', tarGz([{name: 'main.py', data: MAIN}, {name: './main.py', data: 'x'}]),
    /holds "main\.py" more than once/
  ],
  [
    'a file and a directory of one name', 'b.zip',
    zip([{name: 'main.py', data: MAIN}, {name: 'a', data: ''}, {name: 'a/b.py', data: ''}]),
    /^the path "a" is both a file and a directory$/
  ],
  [
    'main.py in a directory', 'b.zip', zip([{name: 'bot/main.py', data: MAIN}]),
    /^main\.py is missing at the top of the archive \(found bot\/main\.py: pack the bot's directory contents/
  ],
  [
    'no main.py', 'b.tar.gz', tarGz([{name: 'player.py', data: MAIN}]),
    /^main\.py is missing at the top of the archive$/
  ],
  ['empty zip', 'b.zip', zip([]), /main\.py is missing/],
  ['corrupt zip', 'b.zip', Buffer.from('PK\x03\x04 this is not really a zip'), /^the zip archive is corrupt/],
  ['truncated zip', 'b.zip', zip([{name: 'main.py', data: MAIN}]).subarray(0, 40), /^the zip archive is corrupt/],
  [
    'gzip that is not a tar', 'b.tar.gz', zlib.gzipSync('print("hello")\n'.repeat(50)),
    /^the \.tar\.gz upload does not hold a valid tar archive/
  ],
  [
    '.tar.gz that is not gzip', 'b.tar.gz', tar([{name: 'main.py', data: MAIN}]),
    /^the \.tar\.gz upload is not a valid gzip file/
  ],
  [
    'unknown kind', 'bot.rar', Buffer.from('Rar!'),
    /^"bot\.rar" is neither a \.zip, a \.tar\.gz \(\.tgz\) nor a \.py file$/
  ],
];

test('hostile uploads are refused, each with its message', async (t) => {
  for (const [what, filename, bytes, message, limits] of HOSTILE) {
    await t.test(what, async () => {
      assert.ok(bytes.length <= 5 * MIB + 1, `${what}: the fixture itself must be small`);
      await assert.rejects(unpackSubmission(bytes, filename, limits), (err) => {
        assert.ok(err instanceof UploadError, `${what}: ${err.stack}`);
        assert.equal(err.name, 'UploadError');
        assert.match(err.message, message);
        return true;
      });
    });
  }
});

test('a bomb is refused without inflating it: the peak memory stays far below its unpacked size', async () => {
  const bombs = [
    [tarGzOfZeros(4096), 'b.tar.gz'],  // 4 GiB unpacked
    [zip([{name: 'main.py', deflated: zerosDeflated(4095), size: 20 * MIB - 1}]), 'b.zip']
  ];
  for (const [bytes, filename] of bombs) await assert.rejects(unpackSubmission(bytes, filename), UploadError);
  // The peak since this file was loaded covers every bomb of the table above too.
  const peak = process.resourceUsage().maxRSS * 1024 - PEAK_AT_START;
  assert.ok(peak < 512 * MIB, `the peak resident memory grew by ${Math.round(peak / MIB)} MiB`);
});

test('a submission is stored once, whole, read-only, under its hash', async (t) => {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velim-uploads-'));
  t.after(() => {
    fs.chmodSync(dataDir, 0o700);
    for (const dir of fs.readdirSync(dataDir, {recursive: true}).map((p) => path.join(dataDir, p))) {
      if (fs.statSync(dir).isDirectory()) fs.chmodSync(dir, 0o700);
    }
    fs.rmSync(dataDir, {recursive: true, force: true});
  });
  const unpacked =
      await unpackSubmission(zip([{name: 'main.py', data: MAIN}, {name: 'lib/deep/h.py', data: 'H = 1\n'}]), 'bot.zip');
  const dir = storeSubmission(dataDir, unpacked);
  assert.equal(dir, path.join(fs.realpathSync(dataDir), 'submissions', unpacked.hash));
  assert.equal(fs.readFileSync(path.join(dir, 'main.py'), 'utf8'), MAIN);
  assert.equal(fs.readFileSync(path.join(dir, 'lib', 'deep', 'h.py'), 'utf8'), 'H = 1\n');
  for (const [p, mode] of [['main.py', 0o444], ['lib/deep/h.py', 0o444], ['lib', 0o555], ['.', 0o555]]) {
    assert.equal(fs.statSync(path.join(dir, p)).mode & 0o777, mode, p);
  }
  const mtime = fs.statSync(path.join(dir, 'main.py')).mtimeMs;
  assert.equal(storeSubmission(dataDir, unpacked), dir, 'storing the same hash again returns the stored one');
  assert.equal(fs.statSync(path.join(dir, 'main.py')).mtimeMs, mtime);

  const forged = {files: [{path: 'main.py', data: Buffer.from('evil()\n')}], hash: unpacked.hash};
  assert.throws(() => storeSubmission(dataDir, forged), /hash does not match/);
  const escaping = [{path: 'main.py', data: Buffer.from(MAIN)}, {path: '../../outside.py', data: Buffer.from('')}];
  assert.throws(() => storeSubmission(dataDir, {files: escaping, hash: submissionHash(escaping)}), /unsafe path/);
  assert.equal(fs.existsSync(path.join(dataDir, 'outside.py')), false);
  assert.deepEqual(
      fs.readdirSync(path.join(dataDir, 'submissions')), [unpacked.hash],
      'a refused store leaves neither its directory nor a temporary one');

  // A store cut short by a crash leaves a sealed temporary directory; the next start removes it.
  const cut = path.join(dataDir, 'submissions', '.incoming-0123456789ab-XXXXXX');
  fs.mkdirSync(path.join(cut, 'lib'), {recursive: true});
  fs.writeFileSync(path.join(cut, 'lib', 'half.py'), 'X =');
  fs.chmodSync(path.join(cut, 'lib'), 0o555);
  assert.deepEqual(removeIncompleteSubmissions(dataDir), ['.incoming-0123456789ab-XXXXXX']);
  assert.deepEqual(fs.readdirSync(path.join(dataDir, 'submissions')), [unpacked.hash]);
  assert.equal(fs.readFileSync(path.join(dir, 'main.py'), 'utf8'), MAIN);
});
