// The JavaScript linter's rules for the whole tree: ESLint's recommended set,
// with the globals of where each file runs. The arena, the benches and the
// tests run under Node (CommonJS); the viewer's files run in the browser as
// classic scripts that share one page, so the names one file defines are
// used by the next; the browser tests hand functions to the page.
import js from '@eslint/js';
import globals from 'globals';

export default [
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'commonjs',
      globals: {...globals.node},
    },
    rules: {
      // An unused argument documents a callback's signature; a name taken out
      // of an object beside ...rest says what the rest leaves out.
      'no-unused-vars': ['error', {args: 'none', caughtErrors: 'none', ignoreRestSiblings: true}],
      // Names, uploads and printed output are cleaned of control characters on
      // purpose, by regular expressions that name them.
      'no-control-regex': 'off',
    },
  },
  {
    files: ['viewer/js/**/*.js'],
    languageOptions: {sourceType: 'script', globals: {...globals.browser}},
    rules: {'no-unused-vars': ['error', {args: 'none', caughtErrors: 'none', ignoreRestSiblings: true, vars: 'local'}]},
  },
  {
    files: ['tests/viewer/**/*.js', 'bench/viewer_bench.js', 'tests/arena/browser.test.js'],
    languageOptions: {globals: {...globals.node, ...globals.browser}},
  },
];
