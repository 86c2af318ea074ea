"""The engine's folders form a stack: no source includes a header of a layer above its own."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(SOURCE, "tools", "checks", "layers.py")


def check(root):
    return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)


class Layers(unittest.TestCase):
    def test_the_engine_keeps_its_order(self):
        done = check(SOURCE)
        self.assertEqual((done.returncode, done.stdout), (0, ""))

    def test_an_include_upward_is_named_with_its_file_and_line(self):
        with tempfile.TemporaryDirectory() as root:
            files = {
                "src/game_map/board.h": '#pragma once\n#include "game_map/codes.h"\n#include "game/entity.h"\n',
                "src/game/rules.cpp": '#include "game/rules.h"\n#include "game_map/board.h"\n',
                "src/formats/writer.cpp": '#include <vector>\n  #  include "bindings/value.h"\n',
                "src/runner/match.cpp": '#include "bindings/controller.h"\n#include "formats/velim.pb.h"\n',
            }
            for name, text in files.items():
                path = pathlib.Path(root, name)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            done = check(root)
        self.assertEqual(done.returncode, 1)
        lines = done.stdout.splitlines()
        self.assertEqual(len(lines), 2, done.stdout)
        self.assertTrue(lines[0].startswith("src/game_map/board.h:3: game_map includes \"game/entity.h\""), lines[0])
        self.assertTrue(lines[1].startswith("src/formats/writer.cpp:2: formats includes \"bindings/value.h\""), lines[1])


if __name__ == "__main__":
    unittest.main()
