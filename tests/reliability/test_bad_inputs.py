"""Bad arguments, bad map files and replay paths that cannot be written.

Each must reach the host as the stated exception, with nothing else written:
no replay file, no output, and the host able to go on. The hosts of the
three groups run at the same time, one process per group.
"""

import concurrent.futures
import os
import tempfile
import unittest

import matches
from velim_match import field_bytes, field_varint

IDLE = """
class Player:
    def run(self, c):
        pass
"""
QUITTER = """
class Player:
    def __init__(self):
        self.turns = 0

    def run(self, c):
        self.turns += 1
        if self.turns >= 3:
            raise ValueError("quitting")
"""

# (arguments after the four paths A, B, E, M as Python source, exception, start of message)
ARGUMENT_ERRORS = [
    ("A, None, E, M", "TypeError", "argument 'player_b': "),
    ("None, B, E, M", "TypeError", "argument 'player_a': "),
    ("A.encode(), B, E, M", "TypeError", "argument 'player_a': "),
    ("A, B, pathlib.Path(E), M", "TypeError", "argument 'engine_root': "),
    ("A, B, E, 7", "TypeError", "argument 'map_path': "),
    ("A, B, E, M, replay=None", "TypeError", "argument 'replay': "),
    ("A, B, E, M, R, -1", "OverflowError", "argument 'seed': "),
    ("A, B, E, M, R, 2 ** 64", "OverflowError", "argument 'seed': "),
    ("A, B, E, M, R, 1.0", "TypeError", "argument 'seed': "),
    ("A, B, E, M, R, 1, -1", "OverflowError", "argument 'turn_timeout_ms': "),
    ("A, B, E, M, R, 1, '5'", "TypeError", "argument 'turn_timeout_ms': "),
    # The first argument that fails is the one reported.
    ("None, B, E, M, R, -1", "TypeError", "argument 'player_a': "),
    ("A, B, E, M, R, 1, 0, 8", "TypeError", ""),
    ("A, B, E", "TypeError", ""),
    ("A, B, E, M, colour='red'", "TypeError", ""),
    ("A, B, E, M, player_a=A", "TypeError", ""),
]
WORDS = {"A, B, E, M, colour='red'": "got an unexpected keyword argument 'colour'",
         "A, B, E, M, player_a=A": "got multiple values for argument 'player_a'"}


def map_errors(directory):
    """(file name, content or None for no file, exact message or prefix + "...")."""
    # Tiles unpacked, one key per value, which the loader accepts too.
    tile_row = lambda *tiles: field_bytes(3, b"".join(field_varint(1, t) for t in tiles))
    core = lambda payload: field_bytes(4, payload)
    pos = field_bytes(3, b"")
    two_cores = core(pos) + core(field_varint(2, 1) + pos)
    nested_groups = b"\x0b" * 100000  # unknown field 1 of wire type 3 (group start), nested
    p = lambda name: os.path.join(directory, name)
    return [
        ("missing.map26", None, f"failed to load map {p('missing.map26')}: No such file or directory"),
        ("empty.map26", b"", f"failed to load map {p('empty.map26')}: map must have a core for each team"),
        ("truncated.map26", b"\x08\x80",
         f"failed to load map {p('truncated.map26')}: failed to decode Protobuf message: ..."),
        ("wire7.map26", b"\x0f", f"failed to load map {p('wire7.map26')}: failed to decode Protobuf message: ..."),
        ("overlong.map26", b"\x1a\x05\x01", f"failed to load map {p('overlong.map26')}: failed to decode Protobuf message: ..."),
        ("deep.map26", nested_groups, f"failed to load map {p('deep.map26')}: failed to decode Protobuf message: ..."),
        ("tile3.map26", tile_row(0, 3) + two_cores, "unknown environment value: 3"),
        ("tile-1.map26", tile_row(0, -1) + two_cores, "unknown environment value: -1"),
        ("team2.map26", tile_row(0) + core(field_varint(2, 2) + pos) + two_cores, "unknown team value: 2"),
        ("noposition.map26", tile_row(0) + core(field_varint(2, 5)) + two_cores, "core missing position"),
        ("only_a.map26", tile_row(0) + core(pos) + core(pos), f"failed to load map {p('only_a.map26')}: map must have a core for each team"),
    ]


_tmp = None
_runs = {}


def setUpModule():
    global _tmp
    _tmp = tempfile.TemporaryDirectory(prefix="velim-bad-inputs-")
    base = matches.prepare(os.path.join(_tmp.name, "args"), IDLE, QUITTER)
    names = {"A": base["player_a"], "B": base["player_b"], "E": base["engine_root"], "M": base["map_path"],
             "R": base["replay"]}
    calls = [{"call": f"run_game({args})", "names": names} for args, _, _ in ARGUMENT_ERRORS]
    # Edge values that are accepted: the match is played and its replay written.
    accepted = [dict(base, seed=2 ** 64 - 1, replay=os.path.join(_tmp.name, "args", "seed.replay26")),
                dict(base, turn_timeout_ms=True, replay=os.path.join(_tmp.name, "args", "bool.replay26"))]

    map_dir = os.path.join(_tmp.name, "maps")
    os.makedirs(map_dir)
    map_matches = []
    for name, content, _ in map_errors(map_dir):
        if content is not None:
            with open(os.path.join(map_dir, name), "wb") as f:
                f.write(content)
        map_matches.append(dict(base, map_path=os.path.join(map_dir, name),
                                replay=os.path.join(map_dir, name + ".replay26")))
    map_matches.append(dict(base, map_path=map_dir, replay=os.path.join(map_dir, "dir.replay26")))

    out = os.path.join(_tmp.name, "out")
    os.makedirs(os.path.join(out, "a_directory"))
    with open(os.path.join(out, "a_file"), "w") as f:
        f.write("not a directory")
    with open(os.path.join(out, "old.replay26"), "wb") as f:
        f.write(b"the previous replay")
    replay_matches = [
        {"args": dict(base, replay="")},
        {"args": dict(base, replay=os.path.join(out, "a_directory"))},
        {"args": dict(base, replay=os.path.join(out, "a_file", "inside.replay26"))},
        # The disk fills up while the replay is written: 100 bytes get out.
        {"args": dict(base, replay=os.path.join(out, "full", "fresh.replay26")), "fsize_limit": 100},
        {"args": dict(base, replay=os.path.join(out, "old.replay26")), "fsize_limit": 100},
    ]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        _runs["args"] = pool.submit(matches.run_host, os.path.join(_tmp.name, "args"), calls + accepted)
        _runs["maps"] = pool.submit(matches.run_host, map_dir, map_matches)
        _runs["replays"] = pool.submit(matches.run_host, out, replay_matches)
        for name in list(_runs):
            _runs[name] = _runs[name].result()


def tearDownModule():
    _tmp.cleanup()


class BadInputs(unittest.TestCase):
    def assertRaisedOnly(self, outcome, kind, message):
        self.assertNotIn("result", outcome)
        if kind is not None:
            self.assertEqual(outcome["raised"], kind, outcome)
        if message.endswith("..."):
            self.assertTrue(outcome["message"].startswith(message[:-3]), outcome)
        else:
            self.assertEqual(outcome["message"], message, outcome)
        self.assertTrue(outcome["current_is_main"])
        self.assertEqual(outcome["interpreters"], 1)

    def test_argument_errors(self):
        run = _runs["args"]
        self.assertEqual(run.returncode, 0, run.describe())
        outcomes = run.outcomes
        for (args, kind, start), outcome in zip(ARGUMENT_ERRORS, outcomes):
            with self.subTest(args):
                self.assertRaisedOnly(outcome, kind, start + "...")
                self.assertIn(WORDS.get(args, start), outcome["message"])
        # Only the two accepted matches printed their progress line.
        self.assertEqual(run.stdout, "Completed turn 0\n" * 2)
        # Nothing was played, so no replay exists; the two accepted calls follow.
        self.assertFalse(os.path.exists(os.path.join(_tmp.name, "args", "match.replay26")))
        for outcome in outcomes[len(ARGUMENT_ERRORS):]:
            self.assertEqual(outcome["result"]["turns"], 3, outcome)
            self.assertTrue(os.path.exists(outcome["result"]["replay"]))

    def test_map_errors(self):
        run = _runs["maps"]
        map_dir = os.path.join(_tmp.name, "maps")
        self.assertEqual(run.returncode, 0, run.describe())
        expected = [(name, message) for name, _, message in map_errors(map_dir)]
        expected.append(("dir", f"failed to load map {map_dir}: Is a directory"))
        self.assertEqual(len(run.outcomes), len(expected), run.describe())
        for (name, message), outcome in zip(expected, run.outcomes):
            with self.subTest(name):
                kind = "OSError" if message.startswith("failed to load map") else None
                self.assertRaisedOnly(outcome, kind, message)
                self.assertFalse(os.path.exists(os.path.join(map_dir, name + ".replay26")))
        self.assertEqual((run.stdout, run.stderr), ("", ""))

    def test_replay_write_failures(self):
        run = _runs["replays"]
        out = os.path.join(_tmp.name, "out")
        self.assertEqual(run.returncode, 0, run.describe())
        paths = ["", os.path.join(out, "a_directory"), os.path.join(out, "a_file", "inside.replay26"),
                 os.path.join(out, "full", "fresh.replay26"), os.path.join(out, "old.replay26")]
        for path, outcome in zip(paths, run.outcomes, strict=True):
            with self.subTest(path):
                self.assertRaisedOnly(outcome, "OSError", f"failed to write replay {path}: ...")
        # Every match was played to its end before the write failed.
        self.assertEqual(run.stderr.count("ValueError: quitting"), len(paths), run.describe())
        # A write cut short leaves neither a truncated replay nor a stray file,
        # and an earlier replay at that path is kept whole.
        self.assertEqual(os.listdir(os.path.join(out, "full")) if os.path.isdir(os.path.join(out, "full")) else [], [])
        with open(os.path.join(out, "old.replay26"), "rb") as f:
            self.assertEqual(f.read(), b"the previous replay")
        self.assertEqual(sorted(os.listdir(out)),
                         ["a_directory", "a_file", "full", "host-out.json", "host.json", "host.py", "old.replay26"]
                         if os.path.isdir(os.path.join(out, "full")) else
                         ["a_directory", "a_file", "host-out.json", "host.json", "host.py", "old.replay26"])
        self.assertEqual(os.listdir(os.path.join(out, "a_directory")), [])


if __name__ == "__main__":
    unittest.main()
