// The viewer's files for a Node server of the page (the arena): index.html
// is the one list of them, its stylesheet link and script tags name them in
// the order the page loads them. ./velim view reads the list the same way
// (tools/velim_cli/view.py).
//
//   const {pageFiles} = require('.../viewer/page_files.js');
//   pageFiles(viewerDir) -> [{ref: 'js/app.js', type: 'text/javascript; charset=utf-8'}, ...]
//
// ref is the path from viewer/ as the page names it (index.html first);
// the protobufjs bundle is among them, as node_modules/protobufjs/....
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript'
};

function pageFiles(viewerDir = __dirname) {
  const page = fs.readFileSync(path.join(viewerDir, 'index.html'), 'utf8');
  const refs = [
    ...[...page.matchAll(/<link rel="stylesheet" href="([^"]+)">/g)].map((m) => m[1]),
    ...[...page.matchAll(/<script src="([^"]+)"><\/script>/g)].map((m) => m[1]),
  ];
  return [
    {ref: 'index.html', type: 'text/html; charset=utf-8'}, ...refs.map((ref) => {
      const clean = path.posix.normalize(ref);
      const type = TYPES[path.posix.extname(clean)];
      if (clean.startsWith('../') || ref.includes('//') || !type)
        throw new Error(`viewer page refers to ${ref}, not a file of the viewer`);
      return {ref: clean, type: `${type}; charset=utf-8`};
    })
  ];
}

module.exports = {pageFiles};
