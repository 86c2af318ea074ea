"""The JavaScript linter's naming rule: the viewer's functions and methods are camelCase, the replay's fields are not."""

import json
import os
import subprocess
import sys
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

from velim_cli import format as velim_format  # noqa: E402

# Each line of the fixture holds one declaration; the names the rule must
# report are marked `// named`.
FIXTURE = """\
function draw_terrain() {}  // named
class BoardView {
  set_model(model) {}  // named
  static from_bytes(b) {}  // named
  get max_zoom() { return 1; }  // named
  #pan_step() {}  // named
  on_resize = () => {};  // named
  drawTerrain() {}
  _private() {}
}
const schema = {decode_turn(b) { return b; },  // named
  on_load: () => 1, onDone() {}};  // named
const state_of = (m) => m;  // named
const hp_of = function (e) { return e.hp; };  // named
BoardView.prototype.zoom_by = function (f) {};  // named
const turn = {resign_message: 'gg', build_ms: 3, turn_count: 2};
const {turn_count, build_ms} = turn;
function stateAt(options) { return options.all_hp || turn.resign_message || turn_count || build_ms || schema; }
const STORE_SLOTS = 16;
let budget_ms = STORE_SLOTS + hp_of(state_of(stateAt({})));
budget_ms += 1;
"""


def lint(text, name):
    """ESLint's messages for `text` as if it were the file `name` of the tree."""
    done = subprocess.run(["node", velim_format.ESLINT, "--no-warn-ignored", "-f", "json", "-c",
                           os.path.join(velim_format.LINT_DIR, "eslint.config.mjs"), "--stdin", "--stdin-filename",
                           name], input=text, capture_output=True, text=True, cwd=SOURCE)
    if done.returncode not in (0, 1):
        raise AssertionError(done.stderr)
    return json.loads(done.stdout)[0]["messages"]


class CamelCaseFunctions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not velim_format.ensure_eslint():
            raise AssertionError("the JavaScript linter could not be installed (npm ci in tools/lint)")

    def test_snake_case_functions_and_methods_are_reported_and_data_fields_are_not(self):
        expected = [i + 1 for i, line in enumerate(FIXTURE.splitlines()) if line.endswith("// named")]
        for name in ("viewer/js/board_view.js", "tests/viewer/fixture.test.js"):
            with self.subTest(name=name):
                messages = lint(FIXTURE, name)
                self.assertEqual([m["line"] for m in messages if m["ruleId"] == "no-restricted-syntax"], expected)


if __name__ == "__main__":
    unittest.main()
