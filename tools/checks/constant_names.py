#!/usr/bin/env python3
"""Fails when a C++ constant under src/ or tests/ is named in UPPER_CASE.

The engine names its constants kCamel (`kGunnerDamage`, `kQueryTable`), the
style the project's .clang-format follows: a `const` or `constexpr` name,
at namespace scope, in a class or in a function, that is all capitals and
underscores is reported with its file and line. Enumerators (`EntityKind::
GUNNER` mirrors the bots' Python names) and macros keep their capitals: an
enumerator is never declared with `const`, and preprocessor lines, comments
and string literals are not read. Protocol Buffers' generated files are not
ours. Prints one line per constant and exits 1.
"""

import pathlib
import re
import sys

FOLDERS = ("src", "tests")
SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
# Comments, string and character literals (raw strings too), and preprocessor
# lines with their continuations: none of them declares a constant.
SKIPPED = re.compile(
    r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|^[ \t]*#(?:\\\n|[^\n])*',
    re.DOTALL | re.MULTILINE)
# `const`/`constexpr`, then a type that opens no parenthesis or brace (so a
# parameter list or a function body is not read as a type), then the name and
# its initializer or its array bound. The name is the last identifier before
# `=`, `{` or `[`, after any `Class::` qualification.
DECLARATION = re.compile(r"\b(?:constexpr|const)\b[^;(){}=\[\]]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*(?:=|\{|\[|;)")
UPPER_CASE = re.compile(r"[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*")


def blank(match):
    """The skipped text with its newlines kept, so line numbers stay right."""
    return re.sub(r"[^\n]", " ", match.group(0))


def k_camel(name):
    return "k" + "".join(part[:1] + part[1:].lower() for part in name.split("_"))


def problems(root: pathlib.Path):
    for folder in FOLDERS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in SUFFIXES or ".pb." in path.name or not path.is_file():
                continue
            text = SKIPPED.sub(blank, path.read_text(encoding="utf-8"))
            for match in DECLARATION.finditer(text):
                name = match.group(1)
                if len(name) > 1 and UPPER_CASE.fullmatch(name):
                    line = text.count("\n", 0, match.start(1)) + 1
                    yield (f"{path.relative_to(root)}:{line}: the constant {name} is named in UPPER_CASE; "
                           f"constants are kCamel ({k_camel(name)})")


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
    found = list(problems(root))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
