"""./velim map: convert, check and generate maps.

  ./velim map list                         the bundled maps
  ./velim map encode FILE.txt... [-o OUT]  text form -> map file (FILE.map26 beside it)
  ./velim map decode FILE.map26 [-o OUT]   map file -> text form (standard output)
  ./velim map check FILE...                refuse a map that cannot be played, say where
  ./velim map generate WxH [--seed N] ...  a random map, symmetric for both teams
"""

import argparse
import os
import sys

import maps
from maps.check import SYMMETRIES


def _fail(message):
    print(f"velim map: {message}", file=sys.stderr)
    return 1


def _read(path):
    """(board, None) or (None, error message) for a map file or text map."""
    try:
        return maps.read_map(path), None
    except OSError as error:
        return None, f"{path}: {error.strerror or error}"
    except (maps.MapFormatError, maps.TextFormatError, UnicodeDecodeError) as error:
        return None, f"{path}: {error}"


def _refusals(path, board):
    return [f"{path}: {problem}" for problem in maps.problems(board)]


def cmd_list(args):
    for name in maps.bundled_names():
        board, error = _read(os.path.join(maps.BUNDLED_DIR, name + maps.MAP_SUFFIX))
        if error:
            print(f"{name:12} unreadable: {error}")
            continue
        ore, walls = board.count(maps.ORE), board.count(maps.WALL)
        default = "  (default)" if name == maps.files.DEFAULT_MAP else ""
        print(f"{name:12} {board.width}x{board.height}  {walls} walls, {ore} ore, "
              f"{maps.symmetry(board) or 'not symmetric'}{default}")
    return 0


def cmd_encode(args):
    if args.output and len(args.files) != 1:
        return _fail("-o takes one input file")
    status = 0
    for path in args.files:
        board, error = _read(path)
        refusals = [error] if error else _refusals(path, board)
        if refusals:
            for line in refusals:
                print(f"velim map: {line}", file=sys.stderr)
            status = 1
            continue
        out = args.output or os.path.splitext(path)[0] + maps.MAP_SUFFIX
        with open(out, "wb") as f:
            f.write(maps.encode_map(board))
        print(f"{path} -> {out}", file=sys.stderr)
    return status


def cmd_decode(args):
    board, error = _read(args.file)
    if error:
        return _fail(error)
    try:
        text = maps.format_text(board)
    except maps.TextFormatError as problem:
        return _fail(f"{args.file}: {problem}")
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)
    return 0


def cmd_check(args):
    status = 0
    for path in args.files:
        board, error = _read(path)
        refusals = [error] if error else _refusals(path, board)
        for line in refusals:
            print(f"velim map: {line}", file=sys.stderr)
        if refusals:
            status = 1
            continue
        fair = maps.symmetry(board)
        note = f"symmetric ({fair})" if fair else "NOT symmetric: one team may be favoured"
        print(f"{path}: ok, {board.width}x{board.height}, {len(board.cores)} cores, {note}")
    return status


def _size(text):
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"size must look like 30x30, not {text!r}")
    return width, height


def cmd_generate(args):
    width, height = args.size
    try:
        board = maps.generate(width, height, args.seed, args.symmetry, args.walls, args.ore)
    except ValueError as error:
        return _fail(str(error))
    if args.output:
        maps.write_map(board, args.output)
        print(f"wrote {args.output}", file=sys.stderr)
    else:
        sys.stdout.write(maps.format_text(board))
    return 0


def main(argv):
    parser = argparse.ArgumentParser(prog="./velim map", description="Convert, check and generate velim maps.",
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="Text maps: . floor, # wall, * ore, A/B the north-west tile of a "
                                            "team's 2x2 core. See docs/bots.md.")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("list", help="list the bundled maps").set_defaults(run=cmd_list)
    p = sub.add_parser("encode", help="text form -> map file")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.add_argument("-o", "--output", help="output file (default: the input with the suffix .map26)")
    p.set_defaults(run=cmd_encode)
    p = sub.add_parser("decode", help="map file -> text form")
    p.add_argument("file", metavar="FILE")
    p.add_argument("-o", "--output", help="output file (default: standard output)")
    p.set_defaults(run=cmd_decode)
    p = sub.add_parser("check", help="check that maps can be played")
    p.add_argument("files", nargs="+", metavar="FILE")
    p.set_defaults(run=cmd_check)
    p = sub.add_parser("generate", help="a random map, symmetric for both teams")
    p.add_argument("size", type=_size, metavar="WxH")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--symmetry", choices=sorted(SYMMETRIES), default="rotate")
    p.add_argument("--walls", type=float, default=0.10, help="share of the board under walls (0 to 0.4)")
    p.add_argument("--ore", type=float, default=0.06, help="share of the board under ore (0 to 0.3)")
    p.add_argument("-o", "--output", help="output file, .map26 or text (default: text on standard output)")
    p.set_defaults(run=cmd_generate)
    args = parser.parse_args(argv)
    try:
        return args.run(args)
    except BrokenPipeError:
        # The reader stopped early (| head): nothing more to say to it.
        sys.stdout = open(os.devnull, "w", encoding="utf-8")
        return 0
