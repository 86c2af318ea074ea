"""tools/replay_reader: a replay read back into the board of every round, its
events and the causes of every removal. Against the replay's bytes (a small
replay written in protobuf text form and encoded by protoc, and a match in which
the cores print what they see), against the viewer's own model run under Node
on the same scripted matches, and through ./velim logs --state."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import replay_reader  # noqa: E402

VIEWER_TESTS = os.path.join(SOURCE, "tests", "viewer")
PROTO_DIR = os.path.join(SOURCE, "src", "formats")


def velim(*args):
    env = dict(os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON)
    return subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), *args],
                          capture_output=True, text=True, env=env, timeout=300, stdin=subprocess.DEVNULL)


def play(bot_dir, replay):
    """The scripted match of a folder of tests/viewer, its bot on both sides; the engine's result."""
    done = velim("play", "--a", bot_dir, "--b", bot_dir, "--map", os.path.join(bot_dir, "board.txt"),
                 "--replay", replay, "--json")
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def encode(text):
    """A Replay given in protobuf text form, encoded by protoc against the project's schema."""
    return subprocess.run(["protoc", "--encode=velim.schema.Replay", "-I", PROTO_DIR, "velim.proto"],
                          input=text.encode(), capture_output=True, check=True).stdout


# 4x4, cores A at (0, 0) and B at (2, 2). Round 0: A's core spawns builder bot 3,
# which steps east and builds conveyor 4 facing east (file code 3) holding a
# unit of titanium; B's core takes 30 damage; the stats carry a negative
# titanium and a packed store. Round 1: the conveyor passes unit 9 into B's core,
# B's builder... none: A's builder bot attacks conveyor 4 to death in its turn.
SMALL = """
map { width: 4 height: 4
  rows { tiles: [0, 0, 0, 1] } rows { tiles: [0, 2, 0, 0] } rows { tiles: [0, 0, 0, 0] } rows { tiles: [0, 0, 0, 0] }
  cores { id: 1 team: A position { } } cores { id: 2 team: B position { x: 2 y: 2 } } }
turns {
  events { entity_snapshot { entity { id: 3 team: A position { y: 2 } hp: 40 max_hp: 40
                                      builder_bot { action_cooldown: 1 move_cooldown: 2 } } } }
  events { move_cooldown_set { id: 3 value: 1 } }
  events { unit_log { id: 1 text: "spawned\\n" } }
  events { unit_moved { id: 3 position { x: 1 y: 2 } } }
  events { building_built { builder_id: 3 position { x: 1 y: 3 } } }
  events { entity_snapshot { entity { id: 4 team: A position { x: 1 y: 3 } hp: 20 max_hp: 20
                                      conveyor { direction: EAST holds_resource: 1 } } } }
  events { hp_changed { id: 2 delta: -30 } }
  events { unit_log { id: 3 interrupted: true } }
  events { unit_log { id: 2 } }
  events { round_stats { teams {
    team_a { titanium: -5 titanium_collected: 7 store: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 4294967295] ammo: 3 }
    team_b { titanium: 470 store: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] } } } }
}
turns {
  events { unit_log { id: 1 } }
  events { resource_transfers { transfers { from { x: 1 y: 3 } to { x: 2 y: 3 } resource_id: 9 } } }
  events { hp_changed { id: 4 delta: -25 } }
  events { entity_removed { id: 4 } }
  events { unit_fired { id: 3 target { x: 1 y: 3 } } }
  events { unit_log { id: 3 text: "got it" } }
  events { unit_log { id: 2 } }
  events { round_stats { teams { team_a { titanium: 10 } team_b { titanium: 480 } } } }
}
winner: B
win_condition: "coinflip"
"""


class ReadsTheBytes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velim-reader-")
        cls.path = os.path.join(cls.tmp.name, "small.replay26")
        with open(cls.path, "wb") as f:
            f.write(encode(SMALL))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_map_the_boards_and_the_figures_of_each_round(self):
        m = replay_reader.load(self.path)
        self.assertEqual((m.width, m.height, m.rounds, m.winner, m.win_condition, m.truncated),
                         (4, 4, 2, "B", "coinflip", None))
        self.assertEqual((m.tile(3, 0), m.tile(1, 1), m.tile(0, 0)), ("WALL", "ORE_TITANIUM", "EMPTY"))
        self.assertEqual(m.bots, {"A": "Team A", "B": "Team B"})
        start = m.state(-1)
        self.assertEqual([(e.id, e.team, e.kind, e.x, e.y, e.hp) for e in start.entities.values()],
                         [(1, "A", "core", 0, 0, 500), (2, "B", "core", 2, 2, 500)])
        first = m.state(0)
        E = replay_reader.Entity
        self.assertEqual(list(first.entities.values()), [
            E(1, "A", "core", 0, 0, 500, 500),
            E(2, "B", "core", 2, 2, 470, 500),
            # the end-of-round pass lowered both cooldowns
            E(3, "A", "builder_bot", 1, 2, 40, 40, action_cooldown=0, move_cooldown=0),
            E(4, "A", "conveyor", 1, 3, 20, 20, stored=-1, facing="east"),
        ])
        self.assertEqual([e.id for e in first.at(3, 3)], [2])  # a core covers its 2x2 footprint
        self.assertEqual((first.titanium, first.titanium_collected, first.ammo),
                         ({"A": -5, "B": 470}, {"A": 7, "B": 0}, {"A": 3, "B": 0}))
        self.assertEqual(first.store["A"], list(range(1, 16)) + [4294967295])
        self.assertEqual(m.logs(0), [{"unit": 1, "text": "spawned\n", "interrupted": False},
                                     {"unit": 3, "text": "", "interrupted": True},
                                     {"unit": 2, "text": "", "interrupted": False}])
        second = m.state(1)
        self.assertNotIn(4, second.entities)
        self.assertEqual((second.titanium, second.titanium_collected), ({"A": 10, "B": 480}, {"A": 0, "B": 0}))
        # the board handed out is a copy
        second.entities[3].hp = 1
        self.assertEqual(m.state(1).entities[3].hp, 40)

    def test_events_and_removals_with_their_causes(self):
        m = replay_reader.load(self.path)
        self.assertEqual([e["type"] for e in m.events(1)],
                         ["unit_log", "resource_transfers", "hp_changed", "entity_removed", "unit_fired", "unit_log",
                          "unit_log", "round_stats"])
        self.assertEqual(m.events(1)[1]["transfers"], [{"from": (1, 3), "to": (2, 3), "resource_id": 9}])
        self.assertEqual(m.events(0)[6], {"type": "hp_changed", "id": 2, "delta": -30})
        self.assertEqual(m.events(0)[4], {"type": "building_built", "builder_id": 3, "position": (1, 3)})
        self.assertEqual(m.removals(0), [])
        self.assertEqual(m.removals(1), [{
            "id": 4, "kind": "conveyor", "team": "A", "x": 1, "y": 3, "round": 1, "damage": 25, "cause": "attacked",
            "by": {"id": 3, "kind": "builder_bot", "team": "A", "x": 1, "y": 2}, "text": None}])
        self.assertEqual(m.removal_of(4), m.removals(1)[0])
        self.assertIsNone(m.removal_of(3))
        for bad in (2, -2, "1"):
            with self.subTest(round=bad), self.assertRaises(IndexError):
                m.removals(bad)

    def test_a_cut_file_keeps_its_whole_rounds_and_what_is_no_replay_is_refused(self):
        with open(self.path, "rb") as f:
            data = f.read()
        cut = os.path.join(self.tmp.name, "cut.replay26")
        with open(cut, "wb") as f:
            f.write(data[:len(data) - 40])
        m = replay_reader.load(cut)
        self.assertEqual((m.rounds, m.winner, m.win_condition), (1, None, None))
        self.assertIn("delimited length exceeded", m.truncated)
        self.assertEqual(m.state(0).titanium["A"], -5)
        for content, words in [(b"", "it has no map"), (b"\xff\xff\xff junk", "is not a replay: "),
                               (b"\x1a\x00" + encode(SMALL), "a round comes before the map")]:
            path = os.path.join(self.tmp.name, "bad.replay26")
            with open(path, "wb") as f:
                f.write(content)
            with self.subTest(content=content[:8]), self.assertRaises(replay_reader.ReplayError) as caught:
                replay_reader.load(path)
            self.assertIn(path, str(caught.exception))
            self.assertIn(words, str(caught.exception))


class AgreesWithTheMatch(unittest.TestCase):
    def test_each_board_is_what_the_cores_saw_at_the_start_of_the_next_round(self):
        # The cores of tests/viewer/match print what they see, as JSON, first in every round.
        with tempfile.TemporaryDirectory() as tmp:
            replay = os.path.join(tmp, "match.replay26")
            result = play(os.path.join(VIEWER_TESTS, "match"), replay)
            m = replay_reader.load(replay)
        self.assertEqual((m.rounds, m.winner, m.win_condition), (result["turns"], result["winner"],
                                                                 result["win_condition"]))
        last = m.state(m.rounds - 1)
        for team in ("A", "B"):
            self.assertEqual((last.titanium[team], last.titanium_collected[team]),
                             (result[f"{team.lower()}_titanium"], result[f"{team.lower()}_titanium_collected"]))
        compared = 0
        for r in range(1, m.rounds):
            board = m.state(r - 1)
            for log in m.logs(r):
                core = board.entities.get(log["unit"])
                if core is None or core.kind != "core":
                    continue
                seen = json.loads(log["text"])
                self.assertEqual((board.titanium[core.team], board.ammo[core.team]), (seen["titanium"], seen["ammo"]))
                for entity_id, kind, x, y, hp, held, facing in seen["seen"]:
                    e = board.entities.get(entity_id)
                    where = f"round {r}, entity {entity_id}"
                    self.assertIsNotNone(e, where)
                    self.assertEqual((e.kind, e.x, e.y, e.hp), (kind, x, y, hp), where)
                    if kind in ("conveyor", "splitter"):
                        self.assertEqual(e.stored, held, where)
                    if facing is not None:
                        self.assertEqual(e.facing, facing, where)
                    compared += 1
        self.assertGreater(compared, 300)


def viewer_available():
    """Node and the viewer's npm packages, installed as ./velim view installs them."""
    from velim_cli import view
    return shutil.which("node") is not None and view.ensure_viewer_packages()


class AgreesWithTheViewer(unittest.TestCase):
    """The viewer's model (viewer/js, under Node) and the reader, on the same replays."""

    @classmethod
    def setUpClass(cls):
        if not viewer_available():
            raise AssertionError("Node or the viewer's npm packages are missing: ./velim view installs them")
        cls.tmp = tempfile.TemporaryDirectory(prefix="velim-reader-viewer-")
        cls.replays = {}
        for name in ("deaths", "match"):
            replay = os.path.join(cls.tmp.name, name + ".replay26")
            play(os.path.join(VIEWER_TESTS, name), replay)
            cls.replays[name] = replay
        # and a whole game of the bundled bots
        cls.replays["starters"] = os.path.join(cls.tmp.name, "starters.replay26")
        done = velim("play", "--a", "starter", "--b", "starter", "--replay", cls.replays["starters"], "--json")
        if done.returncode != 0:
            raise AssertionError(done.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def viewer(self, replay, log):
        script = os.path.join(SOURCE, "tests", "tools", "viewer_reading.js")
        done = subprocess.run(["node", script, replay] + ([log] if log else []), capture_output=True, text=True,
                              timeout=300, env=dict(os.environ, VELIM_SOURCE_DIR=SOURCE))
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    def compare(self, replay, with_log):
        log = replay + ".log.json" if with_log else None
        seen = self.viewer(replay, log)
        m = replay_reader.load(replay, log=with_log)
        self.assertEqual(seen["outcome"], {"winner": m.winner, "win_condition": m.win_condition,
                                           "resign_message": m.resign_message, "rounds": m.rounds})
        self.assertEqual(len(seen["rounds"]), m.rounds)
        causes = []
        for r, theirs in enumerate(seen["rounds"]):
            board = m.state(r)
            ours = [e.as_dict() for e in board.entities.values()]
            self.assertEqual(ours, theirs["entities"], f"round {r}")
            self.assertEqual({t: {"titanium": board.titanium[t], "titanium_collected": board.titanium_collected[t],
                                  "ammo": board.ammo[t]} for t in ("A", "B")}, theirs["figures"], f"round {r}")
            removals = [dict(d, by=None if d["by"] is None else {k: d["by"][k] for k in ("id", "kind", "team")})
                        for d in m.removals(r)]
            self.assertEqual(removals, theirs["removals"], f"round {r}")
            self.assertEqual([(g["unit"], g["text"], g["interrupted"]) for g in m.logs(r)],
                             [(g["id"], g["text"], g["interrupted"]) for g in theirs["logs"]], f"round {r}")
            causes += [d["cause"] for d in removals]
        return causes

    def test_the_causes_of_every_removal_and_every_board_agree(self):
        for with_log in (True, False):
            with self.subTest(with_log=with_log):
                causes = self.compare(self.replays["deaths"], with_log)
                # the match really has the causes it was scripted for
                wanted = {"shot", "destroyed_by_owner", "resigned"} | (
                    {"self_destructed", "exception"} if with_log else {"own_turn"})
                self.assertLessEqual(wanted, set(causes), causes)
        self.assertIn("shot", self.compare(self.replays["match"], True))
        self.assertLessEqual({"shot", "attacked"}, set(self.compare(self.replays["starters"], True)))


class LogsState(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velim-logs-state-")
        cls.replay = os.path.join(cls.tmp.name, "deaths.replay26")
        play(os.path.join(VIEWER_TESTS, "deaths"), cls.replay)
        cls.match = replay_reader.load(cls.replay)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_board_the_entities_and_the_removals_of_a_round(self):
        r = next(r for r in range(self.match.rounds) if any(d["cause"] == "exception"
                                                             for d in self.match.removals(r)))
        done = velim("logs", self.replay, "--state", str(r))
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], f"{self.replay}: the board at the end of round {r} (of 0 to "
                                   f"{self.match.rounds - 1}), 10x6")
        board = self.match.state(r)
        self.assertIn(f"  team B (deaths): titanium {board.titanium['B']}, collected "
                      f"{board.titanium_collected['B']}, ammo {board.ammo['B']}", lines)
        rows = [line[2:] for line in lines[lines.index("  0123456789") + 1:][:6]]
        self.assertEqual([rows[1][1:3], rows[2][1:3], rows[4][7:9], rows[5][7:9]], ["CC", "CC", "cc", "cc"])
        bots = [e for e in board.entities.values() if e.kind == "builder_bot"]
        self.assertTrue(bots)
        for e in bots:
            self.assertEqual(rows[e.y][e.x], "U" if e.team == "A" else "u", e)
        for e in board.entities.values():
            self.assertTrue(any(line.split()[:5] == [str(e.id), e.team, e.kind, str(e.x), str(e.y)]
                                for line in lines), e)
        failed = [d for d in self.match.removals(r) if d["cause"] == "exception"][0]
        self.assertIn(f"  unit {failed['id']} B builder_bot at ({failed['x']}, {failed['y']}): exception", lines)
        self.assertIn("    ZeroDivisionError: integer division or modulo by zero", lines)

    def test_refusals(self):
        for args, code, words in [(("--state", str(self.match.rounds)), 2, "is not one of them"),
                                  (("--state", "1", "--unit", "1"), 2, "leave out --unit"),
                                  (("--state", "x"), 2, "invalid int value")]:
            with self.subTest(args=args):
                done = velim("logs", self.replay, *args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(words, done.stderr)
        start = velim("logs", self.replay, "--state", "-1")
        self.assertEqual(start.returncode, 0, start.stderr)
        self.assertIn("the starting board", start.stdout)


if __name__ == "__main__":
    unittest.main()
