"""The velim package's type stubs: current with the engine, shipped in the engine root, and read by a type checker."""

import ast
import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENGINE_ROOT = os.environ.get("VELIM_ENGINE_ROOT") or os.path.join(SOURCE, "build", "engine")
STUB = os.path.join(SOURCE, "engine", "py", "velim", "__init__.pyi")
MYPY = ["/usr/bin/python3", "-m", "mypy"]      # Debian's python3-mypy, package group "typecheck"
sys.path.insert(0, os.path.join(SOURCE, "tools"))
sys.path.insert(0, os.path.join(SOURCE, "engine", "py"))

import generate_stubs  # noqa: E402
import velim  # noqa: E402
from test_guide import controller_class  # noqa: E402


class Stubs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(STUB, encoding="utf-8") as f:
            cls.text = f.read()
        cls.tree = ast.parse(cls.text)
        cls.classes = {node.name: node for node in cls.tree.body if isinstance(node, ast.ClassDef)}

    def test_the_committed_stubs_are_what_the_engine_generates(self):
        self.assertEqual(generate_stubs.generate(ENGINE_ROOT), self.text,
                         "engine/py/velim/__init__.pyi is out of date: run python3.13 tools/generate_stubs.py")

    def test_the_stubs_cover_every_controller_method_and_every_member(self):
        controller = controller_class()
        methods = {node.name: node for node in self.classes["Controller"].body if isinstance(node, ast.FunctionDef)}
        real = sorted(name for name in dir(controller) if not name.startswith("_"))
        self.assertEqual(len(real), 81)
        self.assertEqual(sorted(methods), real)
        for name in real:
            with self.subTest(method=name):
                node = methods[name]
                args = node.args.args[1:]
                defaults = [None] * (len(args) - len(node.args.defaults)) + node.args.defaults
                text = "($self" + "".join(f", {a.arg}" + (f"={ast.unparse(d)}" if d else "")
                                          for a, d in zip(args, defaults)) + ")"
                self.assertEqual(text, getattr(controller, name).__text_signature__)
                self.assertIsNotNone(node.returns, f"{name} has no result type")
                self.assertEqual(ast.get_docstring(node), getattr(controller, name).__doc__.split("\n\n")[0])
        for name in generate_stubs.MEMBER_CLASSES:
            with self.subTest(members=name):
                declared = [node.target.id for node in self.classes[name].body if isinstance(node, ast.AnnAssign)]
                self.assertEqual(declared, [member.name for member in getattr(velim, name)])

    def test_the_engine_root_ships_the_stubs_and_the_typed_marker(self):
        for name in ("__init__.pyi", "py.typed"):
            with self.subTest(file=name):
                with open(os.path.join(SOURCE, "engine", "py", "velim", name), "rb") as f:
                    source = f.read()
                with open(os.path.join(ENGINE_ROOT, "py", "velim", name), "rb") as f:
                    self.assertEqual(f.read(), source)

    def test_a_type_checker_reads_the_stubs_from_the_engine_root(self):
        cases = [
            # (lines of a bot's run(self, c: Controller) -> None, what the checker says or None)
            (["here = c.get_position()", "reveal_type(here)"], 'Revealed type is "velim.Position"'),
            (["for d in Direction:", "    reveal_type(d)"], 'Revealed type is "velim.Direction"'),
            (["reveal_type(c.get_team().opponent())"], 'Revealed type is "velim.Team"'),
            (["reveal_type(EntityType.CORE.name)"], 'Revealed type is "builtins.str"'),
            (["reveal_type(c.get_nearby_units())"], 'Revealed type is "builtins.list[builtins.int]"'),
            (["reveal_type(c.get_tile_building_id((1, 2)))"], 'Revealed type is "Union[builtins.int, None]"'),
            (["c.build_conveyor(c.get_position(), Direction.EAST)", "c.move(Direction.NORTH)",
              "c.draw_indicator_dot(Position(1, 2), 255, 0, 0)", "x, y = c.get_position()"], None),
            (['c.build_conveyor((1, 2), "east")'], 'has incompatible type "str"; expected "Direction"'),
            (["c.get_hp('x')"], 'has incompatible type "str"; expected "Optional[int]"'),
            (["c.no_such_method()"], '"Controller" has no attribute "no_such_method"'),
            (["n: str = c.get_unit_count()"], 'Incompatible types in assignment (expression has type "int"'),
        ]
        head = "from velim import Controller, Direction, EntityType, Position\n\n\n" \
               "class Player:\n    def run(self, c: Controller) -> None:\n"
        sources = [(head + "".join(f"        {line}\n" for line in lines), said) for lines, said in cases]
        # The guide's own example, which imports Controller for the type checker only.
        with open(os.path.join(SOURCE, "docs", "bots.md"), encoding="utf-8") as f:
            example = f.read().split("\n## Editor support\n")[1].split("```python\n")[1].split("```")[0]
        self.assertIn("        ...\n", example)
        sources.append((example.replace("        ...\n", "        reveal_type(c)\n"),
                        'Revealed type is "velim.Controller"'))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN", "UBSAN", "PYTHON"))}
        env["MYPYPATH"] = os.path.join(ENGINE_ROOT, "py")
        with tempfile.TemporaryDirectory() as tmp:
            for source, said in sources:
                with self.subTest(code=source[len(head):] if source.startswith(head) else source):
                    path = os.path.join(tmp, "main.py")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(source)
                    done = subprocess.run(MYPY + ["--strict", "--no-error-summary", "--cache-dir",
                                                  os.path.join(tmp, "cache"), path],
                                          capture_output=True, text=True, env=env, cwd=tmp, timeout=300)
                    self.assertNotIn("No module named mypy", done.stderr, "mypy is missing: ./velim test installs it")
                    if said is None:
                        self.assertEqual((done.returncode, done.stdout), (0, ""), done.stderr)
                    else:
                        self.assertIn(said, done.stdout, done.stderr)
                        errors = 0 if said.startswith("Revealed") else 1
                        self.assertEqual(done.stdout.count("error:"), errors, done.stdout)


if __name__ == "__main__":
    unittest.main()
