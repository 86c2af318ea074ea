#!/usr/bin/env python3
"""Fails when a source of the engine includes a header of a layer above its own.

The engine's folders are a stack, lowest first: the board (game_map), the
rules (game), the file formats (formats), the Controller (bindings), the
runner (runner). A file may include headers of its own layer and of the
layers below it, never above; a header of a layer not in the stack (a
generated one such as formats/velim.pb.h stays in its own layer) is judged by
its folder. Prints one line per include against the order and exits 1.
"""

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


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
    found = list(problems(root / "src"))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
