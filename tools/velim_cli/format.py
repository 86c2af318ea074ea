"""./velim format: keep the C++ and JavaScript sources in the project's one style.

The style is .clang-format at the root (Google-based, 120 columns, for C++
and JavaScript alike). Only the lines changed since the commit named in
.ci/format-base are held to it, so a change never drags a reformat of
untouched code along with it. `--check` (what CI runs) reports the lines
that differ and exits 1; without it they are fixed in place.
"""

import argparse
import os
import shutil
import subprocess
import sys

from velim_cli import packages, paths

EXTENSIONS = "cpp,h,js"
BASE_FILE = os.path.join(paths.ROOT, ".ci", "format-base")


def base_commit():
    with open(BASE_FILE, encoding="utf-8") as f:
        base = f.read().strip()
    known = subprocess.run(["git", "-C", paths.ROOT, "cat-file", "-e", base + "^{commit}"],
                           capture_output=True).returncode == 0
    return base if known else None


def main(argv):
    parser = argparse.ArgumentParser(prog="./velim format",
                                     description="Format the C++ and JavaScript lines changed since .ci/format-base.")
    parser.add_argument("--check", action="store_true", help="report unformatted changed lines and exit 1 (CI)")
    parser.add_argument("--base", help="compare with this commit instead of .ci/format-base")
    args = parser.parse_args(argv)
    if not packages.ensure("format"):
        return 2
    tool = shutil.which("git-clang-format") or shutil.which("git-clang-format-14")
    if tool is None:
        print("velim: git-clang-format is missing (Debian package clang-format)", file=sys.stderr)
        return 2
    base = args.base or base_commit()
    if base is None:
        # A shallow clone without the base: hold the last commit's changes to the style.
        base = "HEAD~1"
    command = [tool, "--binary", shutil.which("clang-format") or "clang-format-14", "--extensions", EXTENSIONS]
    if args.check:
        command.append("--diff")
    # Vendored and generated files keep their own layout.
    files = subprocess.run(["git", "-C", paths.ROOT, "diff", "--name-only", "--diff-filter=ACMR", base, "--",
                            "*.cpp", "*.h", "*.js", ":!**/node_modules/**", ":!**/vendor/**"],
                           capture_output=True, text=True, check=True).stdout.split()
    if not files:
        return 0
    out = subprocess.run(command + [base, "--"] + files, cwd=paths.ROOT, capture_output=True, text=True)
    text = out.stdout.strip()
    if out.returncode != 0:
        sys.stderr.write(out.stderr)
        return 2
    if args.check:
        if text.startswith("diff"):
            print(text)
            print("velim: the lines above are not formatted; run ./velim format", file=sys.stderr)
            return 1
        return 0
    if text and "no modified files" not in text and "did not modify" not in text:
        print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
