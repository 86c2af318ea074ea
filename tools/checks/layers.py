#!/usr/bin/env python3
"""Fails when a source of the engine includes a header of a layer above its own, or a Python library
under tools/ imports the command line.

The engine's folders are a stack, lowest first: the board (game_map), the
rules (game), the file formats (formats), the Controller (bindings), the
runner (runner). A file may include headers of its own layer and of the
layers below it, never above; a header of a layer not in the stack (a
generated one such as formats/velim.pb.h stays in its own layer) is judged by
its folder.

The Python tools stand the same way: the command line (tools/velim_cli)
stands on the libraries beside it (tournament, maps, protowire, match_log,
replay_reader, and every other Python file under tools/), which never import
it, at the top of a module or inside a function, by statement or by name
(importlib.import_module, __import__). The arena runs the tournament's
scripts directly; a library that reached up would tie them to the front door.
The match script (tools/tournament/match_job.py) imports nothing of tools/ at
all: it runs by its path inside the match sandbox.

Prints one line per include or import against the order and exits 1.
"""

import ast
import pathlib
import re
import sys

LAYERS = ["game_map", "game", "formats", "bindings", "runner"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.MULTILINE)


def problems(src: pathlib.Path):
    rank = {name: i for i, name in enumerate(LAYERS)}
    for layer in LAYERS:
        for path in sorted((src / layer).rglob("*")):
            if path.suffix not in (".h", ".cpp", ".cc"):
                continue
            text = path.read_text(encoding="utf-8")
            for match in INCLUDE.finditer(text):
                target = match.group(1)
                if target in rank and rank[target] > rank[layer]:
                    line = text.count("\n", 0, match.start()) + 1
                    yield (f"{path.relative_to(src.parent)}:{line}: {layer} includes {match.group(0).split()[-1]}, "
                           f"a header of {target}, which stands above it ({' < '.join(LAYERS)})")


COMMAND_LINE = "velim_cli"
# Scripts that run by their path as the only code before the engine (in the
# match sandbox, where nothing else of tools/ is mounted): the standard
# library only.
STANDALONE = ("tournament/match_job.py",)
IMPORT_BY_NAME = {"import_module", "__import__"}


def _imported(node, package):
    """The whole module names an import statement or an import by a constant name brings in; `package` is the
    importing file's package under tools/ (its folders), against which a relative import is resolved."""
    if isinstance(node, ast.Import):
        return [alias.name for alias in node.names]
    if isinstance(node, ast.ImportFrom):
        if not node.level:
            return [node.module] if node.module else []
        base = list(package[:len(package) - (node.level - 1)]) if node.level - 1 <= len(package) else None
        if base is None:
            return ["." * node.level + (node.module or "")]  # above tools/: nothing of ours
        if node.module:
            return [".".join(base + [node.module])]
        return [".".join(base + [alias.name]) for alias in node.names]
    if isinstance(node, ast.Call) and node.args and isinstance(node.args[0], ast.Constant):
        func = node.func
        name = func.attr if isinstance(func, ast.Attribute) else func.id if isinstance(func, ast.Name) else None
        if name in IMPORT_BY_NAME and isinstance(node.args[0].value, str):
            return [node.args[0].value]
    return []


def python_problems(tools: pathlib.Path):
    """Every import of the command line from a Python file under tools/ outside it, and every import of tools/
    from a standalone script."""
    if not tools.is_dir():
        return
    ours = {p.stem if p.is_file() else p.name for p in tools.iterdir() if p.is_dir() or p.suffix == ".py"}
    for path in sorted(tools.rglob("*.py")):
        rel = path.relative_to(tools)
        if rel.parts[0] == COMMAND_LINE or "node_modules" in rel.parts:
            continue
        where = path.relative_to(tools.parent)
        try:
            tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        except SyntaxError as error:
            yield f"{where}:{error.lineno}: cannot be read as Python: {error.msg}"
            continue
        standalone = rel.as_posix() in STANDALONE
        for node in ast.walk(tree):
            for name in _imported(node, rel.parts[:-1]):
                top = name.split(".")[0]
                if top == COMMAND_LINE:
                    yield (f"{where}:{node.lineno}: imports {name}, the command line, which stands above the "
                           f"libraries of tools/ ({COMMAND_LINE} imports them, never the other way)")
                elif standalone and (top in ours or not top):
                    yield (f"{where}:{node.lineno}: imports {name}; it runs by its path as the only code before "
                           "the engine, with the standard library alone")


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
    found = list(problems(root / "src")) + list(python_problems(root / "tools"))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
