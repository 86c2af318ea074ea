"""docs/bots.md documents the real bot API: every Controller method and velim name, nothing more."""

import glob
import importlib.machinery
import importlib.util
import os
import re
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENGINE_ROOT = os.environ.get("VELIM_ENGINE_ROOT") or os.path.join(SOURCE, "build", "engine")
GUIDE = os.path.join(SOURCE, "docs", "bots.md")
sys.path.insert(0, os.path.join(SOURCE, "engine", "py"))

import velim  # noqa: E402

ENTRY = re.compile(r"^- `(\w+)\(([^)]*)\)`")
VELIM_NAME = re.compile(r"`velim\.([\w.]+)")


def section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end != -1 else len(text)]


def controller_class():
    """The engine's Controller class, loaded from the built module's second initialiser."""
    found = glob.glob(os.path.join(ENGINE_ROOT, "velim_engine*.so"))
    if not found:
        return None
    loader = importlib.machinery.ExtensionFileLoader("controller_mod", found[0])
    spec = importlib.util.spec_from_file_location("controller_mod", found[0], loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module.Controller


class Guide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(GUIDE, encoding="utf-8") as f:
            cls.text = f.read()

    def test_every_controller_method_is_documented_with_its_real_signature(self):
        documented = {}
        for line in section(self.text, "The Controller").splitlines():
            match = ENTRY.match(line)
            if match:
                self.assertNotIn(match.group(1), documented, f"{match.group(1)} is documented twice")
                documented[match.group(1)] = match.group(2)
        controller = controller_class()
        if controller is None:
            self.skipTest("the engine is not built")
        real = {name: getattr(controller, name) for name in dir(controller) if not name.startswith("_")}
        self.assertEqual(len(real), 81)
        self.assertIn(f"all {len(real)} `Controller` methods", section(self.text, "Editor support").replace("\n", " "),
                      "the count of methods the stubs cover")
        self.assertEqual(sorted(set(real) - set(documented)), [], "methods missing from the guide")
        self.assertEqual(sorted(set(documented) - set(real)), [], "the guide documents methods that do not exist")
        for name, params in documented.items():
            with self.subTest(method=name):
                expected = "($self" + (", " + params if params else "") + ")"
                self.assertEqual(real[name].__text_signature__, expected)

    def test_every_velim_name_documented_exists_and_none_is_missing(self):
        documented = set(VELIM_NAME.findall(section(self.text, "The velim package")))
        for path in documented:
            with self.subTest(name=path):
                target = velim
                for part in path.split("."):
                    if path == "Controller":
                        break          # set by the engine in every unit's interpreter
                    self.assertTrue(hasattr(target, part), f"velim.{path} does not exist")
                    target = getattr(target, part)
        public = set(velim.__all__)
        for cls in (velim.Team, velim.Direction, velim.Position):
            public |= {f"{cls.__name__}.{name}" for name, value in vars(cls).items()
                       if callable(value) and not name.startswith("_") and name not in cls.__dict__.get("_member_map_", {})}
        self.assertEqual(sorted(public - documented), [], "velim names missing from the guide")

    def test_the_first_bot_of_the_guide_passes_the_check_and_mines(self):
        from test_bots import play, source_check_violations
        code = section(self.text, "Your first bot in five minutes").split("```python\n")[1].split("```")[0]
        with tempfile.TemporaryDirectory() as bots:
            os.mkdir(os.path.join(bots, "mine"))
            main = os.path.join(bots, "mine", "main.py")
            with open(main, "w", encoding="utf-8") as f:
                f.write(code)
            self.assertEqual(source_check_violations(main), [])
            result, stderr, replay = play(os.path.join(bots, "mine"), "idle", "open")
            os.remove(replay)
        self.assertNotIn("Traceback", stderr)
        self.assertEqual((result["winner"], result["win_condition"]), ("A", "titanium_collected"))
        # Four harvesters' worth of lines, not a lucky one.
        self.assertGreater(result["a_titanium_collected"], 5000)

    def test_the_example_map_in_the_guide_is_playable_and_fair(self):
        sys.path.insert(0, os.path.join(SOURCE, "tools"))
        import maps
        block = section(self.text, "Maps").split("```\n")[1]
        board = maps.parse_text(block)
        self.assertEqual(maps.problems(board), [])
        self.assertIsNotNone(maps.symmetry(board))


if __name__ == "__main__":
    unittest.main()
