// The JavaScript linter's rules for the whole tree: ESLint's recommended set,
// with the globals of where each file runs. The arena, the benches and the
// tests run under Node (CommonJS); the viewer's files run in the browser as
// classic scripts that share one page, so the names one file defines are
// used by the next; the browser tests hand functions to the page.
import js from '@eslint/js';
import globals from 'globals';

// The viewer names its functions and methods in camelCase. ESLint's camelcase
// rule cannot say so alone: it reads every property, and the replay's fields
// keep the snake_case names of the .proto schema (`e.resign_message`,
// `{build_ms}`), which are data, not code. These selectors name only what
// is a function: a declaration, a class's method (accessors and #private ones
// too), an object's method, and a function or arrow function given to a
// variable, a property or a class field.
const SNAKE = '/^#?_*[A-Za-z0-9]*[a-z0-9]_+[A-Za-z0-9]/';
const FUNCTION = '/^(FunctionExpression|ArrowFunctionExpression)$/';
const SNAKE_CASE_FUNCTIONS = [
  `FunctionDeclaration[id.name=${SNAKE}]`,
  `MethodDefinition[key.name=${SNAKE}]`,
  `Property[value.type=${FUNCTION}][key.name=${SNAKE}]`,
  `PropertyDefinition[value.type=${FUNCTION}][key.name=${SNAKE}]`,
  `VariableDeclarator[init.type=${FUNCTION}][id.name=${SNAKE}]`,
  `AssignmentExpression[right.type=${FUNCTION}] > MemberExpression.left[property.name=${SNAKE}]`,
].map((selector) => ({selector, message: 'Functions and methods are named in camelCase.'}));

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
    rules: {
      'no-unused-vars': ['error', {args: 'none', caughtErrors: 'none', ignoreRestSiblings: true, vars: 'local'}],
      'no-restricted-syntax': ['error', ...SNAKE_CASE_FUNCTIONS],
    },
  },
  {
    files: ['tests/viewer/**/*.js'],
    rules: {'no-restricted-syntax': ['error', ...SNAKE_CASE_FUNCTIONS]},
  },
  {
    files: ['tests/viewer/**/*.js', 'bench/viewer_bench.js', 'tests/arena/browser.test.js'],
    languageOptions: {globals: {...globals.node, ...globals.browser}},
  },
];
