"""The engine's folders form a stack: no source includes a header of a layer above its own; no Python library
under tools/ imports the command line."""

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

    def test_a_library_that_imports_the_command_line_is_named_with_its_file_and_line(self):
        with tempfile.TemporaryDirectory() as root:
            files = {
                # The command line stands on the libraries: its imports of them are its own.
                "tools/velim_cli/tournament.py": "from tournament import settings\nimport velim_cli.paths\n",
                "tools/tournament/arena_job.py": "import os\nfrom velim_cli import tournament as cli\n",
                "tools/tournament/job.py": "import json\n\n\ndef run():\n    import velim_cli.paths\n",
                "tools/maps/files.py": "import importlib\nX = importlib.import_module('velim_cli.map')\n",
                "tools/match_log/marks.py": "def f():\n    return __import__('velim_cli')\n",
                "tools/protowire/__init__.py": "from .. import velim_cli\n",  # tools/velim_cli, relatively
                # Names that only look alike, and a module of the package's own, are no import of the command line.
                "tools/replay_reader/__init__.py": "import velim_clinic\nfrom . import velim_cli\n"
                                                   "NAME = 'velim_cli'\n",
                # The match script runs alone: the standard library, nothing of tools/.
                "tools/tournament/match_job.py": "import json\nimport sys\nfrom tournament import host_page\n"
                                                 "from . import plan\n\n\ndef main():\n    import maps\n",
            }
            for name, text in files.items():
                path = pathlib.Path(root, name)
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_text(text)
            done = check(root)
        self.assertEqual(done.returncode, 1)
        named = [line.split(": ", 1)[0] for line in done.stdout.splitlines()]
        self.assertEqual(named, ["tools/maps/files.py:2", "tools/match_log/marks.py:2", "tools/protowire/__init__.py:1",
                                 "tools/tournament/arena_job.py:2", "tools/tournament/job.py:5",
                                 "tools/tournament/match_job.py:3", "tools/tournament/match_job.py:4",
                                 "tools/tournament/match_job.py:8"], done.stdout)
        self.assertIn("imports velim_cli.map, the command line", done.stdout)
        self.assertIn("match_job.py:4: imports tournament.plan; it runs by its path", done.stdout)


if __name__ == "__main__":
    unittest.main()
