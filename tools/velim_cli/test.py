"""./velim test: run every test of the project through ctest."""

import argparse
import os
import subprocess

from velim_cli import paths


def main(argv):
    parser = argparse.ArgumentParser(prog="./velim test", description="Run every C++ and Python test.")
    parser.add_argument("-R", "--regex", help="only tests whose name matches this regular expression")
    parser.add_argument("-j", "--jobs", type=int, default=os.cpu_count() or 2, help="tests run at once")
    args = parser.parse_args(argv)
    command = ["ctest", "--test-dir", paths.BUILD_DIR, "--output-on-failure", "-j", str(args.jobs)]
    if args.regex:
        command += ["-R", args.regex]
    return subprocess.call(command)
