"""./velim format: keep the sources in the project's one style, and check them.

- C++ and JavaScript follow .clang-format at the root (Google-based, 120
  columns, for both languages): every tracked file, or with --base REV only
  the files changed since that commit.
- JavaScript passes ESLint (pinned in tools/lint, rules in
  tools/lint/eslint.config.mjs); Python passes pyflakes' checks, run through
  Debian's flake8 (`--select F`), which honours a line's `# noqa: F401`
  where an import is the point (a hostile bot's attack, a path set up).
- The engine's folders keep their order (tools/checks/layers.py), and C++
  constants are named kCamel, never UPPER_CASE (tools/checks/constant_names.py).

`--check` (what CI runs) changes nothing: it reports what differs or fails
and exits 1. Without it the C++ and JavaScript files are formatted in place
and the checks run after.
"""

import argparse
import os
import shutil
import subprocess
import sys

from velim_cli import packages, paths

LINT_DIR = os.path.join(paths.ROOT, "tools", "lint")
ESLINT = os.path.join(LINT_DIR, "node_modules", "eslint", "bin", "eslint.js")
# Vendored and generated files keep their own layout.
EXCLUDED = (":!**/node_modules/**", ":!**/vendor/**")


def tracked(*patterns, base=None):
    """The tracked files of these patterns; with `base`, only those changed since it."""
    if base is None:
        command = ["git", "-C", paths.ROOT, "ls-files", "--", *patterns, *EXCLUDED]
    else:
        command = ["git", "-C", paths.ROOT, "diff", "--name-only", "--diff-filter=ACMR", base, "--", *patterns,
                   *EXCLUDED]
    return subprocess.run(command, capture_output=True, text=True, check=True).stdout.split()


def eslint_installed():
    # npm ci leaves its own copy of the lock file in node_modules; an older one
    # means package-lock.json changed since.
    installed = os.path.join(LINT_DIR, "node_modules", ".package-lock.json")
    try:
        return os.path.exists(ESLINT) and os.path.getmtime(installed) >= os.path.getmtime(
            os.path.join(LINT_DIR, "package-lock.json"))
    except OSError:
        return False


def ensure_eslint():
    if eslint_installed():
        return True
    with packages.install_lock():
        if eslint_installed():
            return True
        print("velim: installing the JavaScript linter (npm ci in tools/lint)", file=sys.stderr)
        ok = packages.run_logged(["npm", "ci", "--no-audit", "--no-fund"], cwd=LINT_DIR)
    return ok and eslint_installed()


def clang_format(files, check):
    tool = shutil.which("clang-format") or shutil.which("clang-format-14")
    if tool is None:
        print("velim: clang-format is missing (Debian package clang-format)", file=sys.stderr)
        return 2
    if not files:
        return 0
    if not check:
        subprocess.run([tool, "-i", *files], cwd=paths.ROOT, check=True)
        return 0
    out = subprocess.run([tool, "--dry-run", *files], cwd=paths.ROOT, capture_output=True, text=True)
    if out.returncode != 0 and not out.stderr:
        return 2
    differing = sorted({line.split(":", 1)[0] for line in out.stderr.splitlines() if ": warning: " in line})
    for name in differing:
        print(f"{name}: not in the project's style")
    if differing:
        print(f"velim: {len(differing)} file(s) are not formatted; run ./velim format", file=sys.stderr)
        return 1
    return 0


def eslint(files):
    if not files:
        return 0
    if not ensure_eslint():
        print("velim: the JavaScript linter could not be installed", file=sys.stderr)
        return 2
    done = subprocess.run(["node", ESLINT, "--no-warn-ignored", "-c", os.path.join(LINT_DIR, "eslint.config.mjs"),
                           *files], cwd=paths.ROOT)
    return 0 if done.returncode == 0 else 1


def pyflakes(files):
    tool = shutil.which("flake8")
    if tool is None:
        print("velim: flake8 is missing (Debian package flake8)", file=sys.stderr)
        return 2
    if not files:
        return 0
    done = subprocess.run([tool, "--select", "F", *files], cwd=paths.ROOT)
    return 0 if done.returncode == 0 else 1


def tree_check(script):
    """One of tools/checks' scripts over the whole tree: they read the sources as they are, not a file list."""
    done = subprocess.run([sys.executable, os.path.join(paths.ROOT, "tools", "checks", script), paths.ROOT])
    return 0 if done.returncode == 0 else 1


def main(argv):
    parser = argparse.ArgumentParser(
        prog="./velim format",
        description="Format the C++ and JavaScript files of the tree in the project's one style, then lint the "
        "JavaScript (ESLint), check the Python (pyflakes, through flake8), the engine's include order and the names "
        "of its C++ constants.")
    parser.add_argument("--check", action="store_true", help="change nothing: report what differs or fails, exit 1 (CI)")
    parser.add_argument("--base", help="only the files changed since this commit, not the whole tree")
    args = parser.parse_args(argv)
    if not packages.ensure("format"):
        return 2
    results = [
        clang_format(tracked("*.cpp", "*.h", "*.js", base=args.base), args.check),
        eslint(tracked("*.js", base=args.base)),
        pyflakes(tracked("*.py", base=args.base)),
        tree_check("layers.py"),
        tree_check("constant_names.py"),
    ]
    return max(results)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
