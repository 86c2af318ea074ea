// The list of the viewer's files is index.html's: ./velim view (Python) and
// a Node server of the page (viewer/page_files.js) read the same files from
// it, each one there, and refuse a page that names anything outside viewer/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {PYTHON} = require('./support.js');

const ROOT = process.env.VELIM_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const {pageFiles} = require(path.join(ROOT, 'viewer', 'page_files.js'));

// ./velim view's list, of the viewer under root (VELIM_ROOT), or its refusal.
function pythonPageFiles(root = ROOT) {
  const code = 'import json, sys; sys.path.insert(0, sys.argv[1]); from velim_cli import view\n' +
      'try:\n    print(json.dumps(view.page_files()))\nexcept ValueError as err:\n    print(json.dumps(str(err)))';
  return JSON.parse(execFileSync(
      PYTHON, ['-c', code, path.join(ROOT, 'tools')],
      {cwd: ROOT, encoding: 'utf8', env: {...process.env, VELIM_ROOT: root}}));
}

test('./velim view and a Node server read the same files from index.html', () => {
  const node = pageFiles(path.join(ROOT, 'viewer'));
  const python = pythonPageFiles();
  const fromNode = Object.fromEntries(node.map((f) => [`viewer/${f.ref}`, f.type]));
  fromNode['src/formats/velim.proto'] = 'text/plain; charset=utf-8';
  assert.deepEqual(python, fromNode);
  const page = fs.readFileSync(path.join(ROOT, 'viewer', 'index.html'), 'utf8');
  assert.equal(node.filter((f) => f.ref.endsWith('.js')).length, (page.match(/<script /g) || []).length);
  for (const f of node) assert.ok(fs.existsSync(path.join(ROOT, 'viewer', f.ref)), `${f.ref} is there`);
  assert.ok(node.some((f) => f.ref === 'node_modules/protobufjs/dist/protobuf.min.js'));
  // A script or stylesheet of the viewer that index.html does not name is
  // never loaded: a new panel whose tag was forgotten would be dead code.
  const named = new Set(node.map((f) => f.ref));
  const written = [
    ...fs.readdirSync(path.join(ROOT, 'viewer')).filter((f) => f.endsWith('.css')),
    ...fs.readdirSync(path.join(ROOT, 'viewer', 'js'), {recursive: true})
        .filter((f) => f.endsWith('.js'))
        .map((f) => `js/${f.split(path.sep).join('/')}`),
  ];
  assert.deepEqual(written.filter((f) => !named.has(f)).sort(), [], 'files of the viewer index.html does not name');
});

test('a page naming a file outside the viewer is refused', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velim-page-'));
  try {
    for (const ref
             of ['../tools/velim_cli/view.py', 'https://example.org/x.js', 'js/../../secret.js', 'js/data.json']) {
      fs.mkdirSync(path.join(dir, 'viewer'), {recursive: true});
      fs.writeFileSync(path.join(dir, 'viewer', 'index.html'), `<script src="${ref}"></script>`);
      assert.throws(() => pageFiles(path.join(dir, 'viewer')), /not a file of the viewer/, ref);
      assert.match(pythonPageFiles(dir), /not a file of the viewer/, ref);
    }
  } finally {
    fs.rmSync(dir, {recursive: true, force: true});
  }
});
