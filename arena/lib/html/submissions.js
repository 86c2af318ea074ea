// A submission's source page: each file under its path.
'use strict';

const {esc} = require('../pages');

const sourcePage = (files) => files.map((f) => `<h3>${esc(f.path)}</h3><pre>${esc(f.text)}</pre>`).join('');

module.exports = {sourcePage};
