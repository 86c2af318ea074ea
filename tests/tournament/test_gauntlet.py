"""The gauntlet: one bot against each of the others through the front door,
its table per opponent, the Wilson interval, and the match log beside each
replay."""

import json
import os
import tempfile
import unittest

import fixture

from tournament import gauntlet  # noqa: E402  (fixture puts tools/ on the path)

# Writes to stderr on its core's first turn, runs past the turn limit on the
# second and raises on the third, which costs it its core.
HERO = """\
import sys
class Player:
    def __init__(self):
        self.turns = 0
    def run(self, c):
        self.turns += 1
        if self.turns == 1:
            print("hero starts", file=sys.stderr)
        elif self.turns == 2:
            while True:
                pass
        elif self.turns == 3:
            raise RuntimeError("hero trips")
"""
BROKEN = "class Player(:\n"


class WilsonInterval(unittest.TestCase):
    def test_known_values(self):
        for wins, n, low, high in [(0, 0, 0.0, 1.0), (0, 4, 0.0, 0.4899), (4, 4, 0.5101, 1.0),
                                   (5, 10, 0.2366, 0.7634), (81, 100, 0.7222, 0.8749)]:
            with self.subTest(wins=wins, n=n):
                got = gauntlet.wilson(wins, n)
                self.assertAlmostEqual(got[0], low, places=4)
                self.assertAlmostEqual(got[1], high, places=4)


class Gauntlet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velim-gauntlet-test-")
        root = cls.tmp.name
        cls.hero = fixture.make_bot(root, "hero", HERO)
        quitter = fixture.make_bot(root, "quitter", fixture.resigning_bot(0))
        waiter = fixture.make_bot(root, "waiter", fixture.resigning_bot(None))
        broken = fixture.make_bot(root, "broken", BROKEN)
        cls.map = fixture.make_map(os.path.join(root, "maps"), "flat")
        cls.out = os.path.join(root, "out")
        cls.args = ["--bot", cls.hero, "--against", quitter, waiter, broken, "--maps", cls.map, "--seeds", "1", "2",
                    "--out", cls.out, "--turn-timeout", "500", "--jobs", "4", "--no-sandbox"]
        cls.done = fixture.run_cli(cls.args)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_every_opponent_on_every_map_and_seed_from_both_sides(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        rows = fixture.rows(os.path.join(self.out, "results.db"))
        expected = {f"{a}|{b}|flat|{seed}" for other in ("quitter", "waiter", "broken") for seed in (1, 2)
                    for a, b in (("hero", other), (other, "hero"))}
        self.assertEqual(set(rows), expected)

    def test_the_table_per_opponent(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        lines = self.done.stdout.splitlines()
        start = lines.index("hero against each opponent (win rate with its 95% Wilson interval):")
        header = lines[start + 1].split()
        self.assertEqual(header[:6], ["opponent", "games", "W", "L", "D", "win"])
        table = {line.split()[0]: line.split()[1:] for line in lines[start + 2:start + 5]}
        # games W L D rate interval errors timeouts mean-rounds not-counted
        self.assertEqual(table, {
            "quitter": ["4", "4", "0", "0", "100%", "51-100%", "0", "0", "1", "0"],
            "waiter": ["4", "0", "4", "0", "0%", "0-49%", "4", "4", "3", "0"],
            "broken": ["4", "4", "0", "0", "100%", "51-100%", "0", "0", "-", "0"],
        })

    def test_every_lost_and_drawn_match_is_listed_with_its_replay_and_the_same_in_json(self):
        self.assertEqual(self.done.returncode, 0, self.done.stderr)
        lines = self.done.stdout.splitlines()
        start = lines.index("against waiter:")
        listed = lines[start + 1:start + 5]
        self.assertEqual([line.split()[:9] for line in listed], [
            ["lost", "map", "flat", "seed", "1", "as", "A", "rounds", "3"],
            ["lost", "map", "flat", "seed", "1", "as", "B", "rounds", "3"],
            ["lost", "map", "flat", "seed", "2", "as", "A", "rounds", "3"],
            ["lost", "map", "flat", "seed", "2", "as", "B", "rounds", "3"]])
        for line in listed:
            self.assertIn("core_destroyed  replay: ", line)
            self.assertTrue(os.path.isfile(line.split("replay: ")[1]), line)
        # what the bot won is not listed
        self.assertNotIn("against quitter:", lines)
        self.assertNotIn("against broken:", lines)

        again = fixture.run_cli(self.args + ["--json"])
        self.assertEqual(again.returncode, 0, again.stderr)
        doc = json.loads(again.stdout)
        by = {line["opponent"]: line for line in doc["opponents"]}
        self.assertEqual(doc["bot"], "hero")
        self.assertEqual([(m["outcome"], m["map"], m["seed"], m["side"], m["rounds"], m["how"], m["replay"])
                          for m in by["waiter"]["lost_and_drawn"]],
                         [("lost", "flat", seed, side, 3, "core_destroyed", line.split("replay: ")[1])
                          for (seed, side), line in zip([(1, "A"), (1, "B"), (2, "A"), (2, "B")], listed)])
        self.assertEqual((by["waiter"]["losses"], by["quitter"]["lost_and_drawn"], by["broken"]["uncounted"]),
                         (4, [], []))

    def test_each_replay_has_its_match_log(self):
        folder = os.path.join(self.out, "matches", "flat", "waiter_vs_hero", "seed1")
        with open(os.path.join(folder, "replay.replay26.log.json"), encoding="utf-8") as f:
            doc = json.load(f)
        self.assertEqual((doc["bots"], doc["map"], doc["seed"]), ({"A": "waiter", "B": "hero"}, "flat", 1))
        self.assertEqual(doc["summary"]["B"], {"units_lost_to_exceptions": 1, "turns_out_of_time": 1,
                                               "failed_inits": 0})
        self.assertEqual([(e["round"], e["unit"], e["team"], e["what"]) for e in doc["entries"]],
                         [(0, 2, "B", "stderr"), (1, 2, "B", "out_of_time"), (2, 2, "B", "exception")])
        self.assertTrue(doc["entries"][2]["text"].endswith("RuntimeError: hero trips\n"))

    def test_a_gauntlet_needs_its_bot_and_an_opponent(self):
        for args, words in [(["--bot", self.hero], "needs both --bot and --against"),
                            (["--bot", self.hero, "--against", self.hero, "--maps", self.map],
                             "at least one opponent besides the bot")]:
            with self.subTest(args=args):
                done = fixture.run_cli(args + ["--out", os.path.join(self.tmp.name, "x"), "--no-sandbox"])
                self.assertEqual(done.returncode, 1)
                self.assertIn(words, done.stderr)


class SweepRecipe(unittest.TestCase):
    """docs/bots.md's parameter sweep, as written there, on a bot whose core resigns in the round its
    parameter names: each variant must get its own value through the file in its folder."""

    def test_the_documented_sweep_gives_each_variant_its_value(self):
        import re
        import subprocess
        with open(os.path.join(fixture.SOURCE, "docs", "bots.md"), encoding="utf-8") as f:
            guide = f.read()
        section = guide[guide.index("## Recipe: a parameter sweep"):]
        section = section[:section.index("\n## ", 1)]
        reading, loop = re.findall(r"```(?:python)?\n(.*?)```", section, re.DOTALL)[:2]
        with tempfile.TemporaryDirectory(prefix="velim-sweep-") as tmp:
            bot = os.path.join(tmp, "bots", "mine")
            os.makedirs(bot)
            with open(os.path.join(bot, "main.py"), "w", encoding="utf-8") as f:
                f.write(reading + "\n\nclass Player:\n    def run(self, c):\n"
                        "        if c.get_current_round() == ATTACK_ROUND:\n            c.resign('as asked')\n")
            game_map = fixture.make_map(os.path.join(tmp, "maps"), "flat")
            velim = f"{fixture.PYTHON} {os.path.join(fixture.TOOLS, 'velim_cli', 'main.py')} "
            script = (loop.replace("./velim ", velim).replace("for v in 200 260 320 380", "for v in 2 4")
                      .replace("--against starter rusher --maps all --seeds 1 2 3",
                               f"--against idle --maps {game_map} --seeds 1"))
            self.assertNotEqual(script, loop)
            done = subprocess.run(["bash", "-e", "-c", script], cwd=tmp, env=fixture.cli_env(), capture_output=True,
                                  text=True, timeout=600, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual([line.strip() for line in done.stdout.splitlines()],
                             ["mine-2: 0/2 won; idle 0-2-0", "mine-4: 0/2 won; idle 0-2-0"])
            for v in (2, 4):
                with open(os.path.join(tmp, "sweep", f"mine-{v}.json"), encoding="utf-8") as f:
                    table = json.load(f)
                lost = table["opponents"][0]["lost_and_drawn"]
                # the core resigned in round v: the match lasted v + 1 rounds, on either side
                self.assertEqual([(m["rounds"], m["how"]) for m in lost], [(v + 1, "resigned")] * 2)


if __name__ == "__main__":
    unittest.main()
