"""./velim play against the real engine: the summary, --json, bot failures and errors."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELIM_BUILD_DIR") or os.path.join(SOURCE, "build")
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
HERE = os.path.dirname(os.path.abspath(__file__))
UNSOUND = os.path.join(HERE, "fixtures", "unsound_bot")
UNLOADABLE = os.path.join(HERE, "fixtures", "unloadable_bot", "main.py")
SLEEPING = os.path.join(HERE, "fixtures", "sleeping_bot")
SITE_PROBE = os.path.join(HERE, "fixtures", "site_probe_bot")
DODGING = os.path.join(SOURCE, "tests", "tournament", "dodging_bots")
HOSTILE = os.path.join(SOURCE, "tests", "reliability", "hostile_bots")
# What a unit of the match process sees of the process around it.
PROBE = """
import json, os, sys


class Player:
    def run(self, c):
        fds = sorted(int(n) for n in os.listdir("/proc/self/fd"))
        seen = {"env": sorted(os.environ), "cwd": os.getcwd(), "cwd_files": sorted(os.listdir(".")),
                "path": sys.path, "fds": [fd for fd in fds if fd <= 2 or os.path.exists(f"/proc/self/fd/{fd}")],
                "fd_targets": sorted({os.readlink(f"/proc/self/fd/{fd}") for fd in fds
                                      if fd > 2 and os.path.exists(f"/proc/self/fd/{fd}")})}
        print("probe", json.dumps(seen), file=sys.stderr)
        c.resign("probed")
"""
RESULT_KEYS = ["replay", "winner", "turns", "win_condition", "resign_message", "a_titanium",
               "a_titanium_collected", "b_titanium", "b_titanium_collected", "a_units", "a_buildings",
               "b_units", "b_buildings"]


def play(*args, cwd=None, env=None, pass_fds=()):
    env = dict(env or os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON)
    return subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), "play", *args],
                          capture_output=True, text=True, env=env, cwd=cwd, timeout=300, pass_fds=pass_fds)


class Play(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_json_prints_the_result_dict_and_progress_goes_to_stderr(self):
        replay = os.path.join(self.tmp.name, "deep", "m.replay26")
        done = play("--a", "starter", "--b", os.path.join(SOURCE, "bots", "idle"), "--map", "open",
                    "--seed", "3", "--replay", replay, "--json")
        self.assertEqual(done.returncode, 0, done.stderr)
        result = json.loads(done.stdout)
        self.assertEqual(list(result), RESULT_KEYS + ["summary"])
        self.assertEqual(result["replay"], replay)
        self.assertEqual((result["winner"], result["win_condition"]), ("A", "core_destroyed"))
        self.assertGreater(result["a_titanium_collected"], 0)
        self.assertTrue(os.path.getsize(replay) > 0)
        self.assertIn("Completed turn 0", done.stderr)

    def test_no_arguments_plays_the_default_match_and_summarises_it(self):
        done = play(cwd=self.tmp.name)
        self.assertEqual(done.returncode, 0, done.stderr)
        replay = "replays/starter-vs-rusher-on-default-seed1.replay26"
        self.assertTrue(os.path.isfile(os.path.join(self.tmp.name, replay)))
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "starter (A) vs rusher (B) on default (30x30), seed 1")
        self.assertRegex(lines[1], r"^(Winner: [AB] \((starter|rusher)\)|Draw) after \d+ rounds: .+ \[\w+\]$")
        for row in ("titanium", "titanium collected", "bots and turrets", "core and buildings"):
            self.assertRegex(done.stdout, rf"\n  {row} +\d+ +\d+\n")
        self.assertIn(f"Replay: {replay}\nView it: ./velim view {replay}", done.stdout)

    def test_cores_falling_in_the_same_round_are_explained_by_the_tie_break_chain(self):
        both_resign = os.path.join(self.tmp.name, "quitter")
        os.makedirs(both_resign)
        with open(os.path.join(both_resign, "main.py"), "w", encoding="utf-8") as f:
            f.write("class Player:\n    def run(self, c):\n        if c.get_current_round() == 5:\n"
                    "            c.resign('tie')\n")
        done = play("--a", both_resign, "--b", both_resign, "--map", "open", "--seed", "7",
                    "--replay", os.path.join(self.tmp.name, "tie.replay26"))
        self.assertEqual(done.returncode, 0, done.stderr)
        headline = done.stdout.splitlines()[1]
        self.assertRegex(headline, r"^Winner: [AB] \(quitter\) after 6 rounds: both teams lost their last core in "
                                   r"round 5, so the tie-breaks decided: collected titanium, harvesters and stored "
                                   r"titanium were all equal, and a seeded coin flip chose [AB] \[coinflip\]$")
        self.assertNotIn("round limit", headline)

    def test_how_a_match_was_decided_in_words(self):
        sys.path.insert(0, os.path.join(SOURCE, "tools"))
        from velim_cli import play as play_mod
        for condition, rounds, words in [
            ("titanium_collected", 1000, "at the round limit A had collected more titanium"),
            ("harvesters", 1000, "at the round limit collected titanium was equal and A owned more harvesters"),
            ("titanium_stored", 125, "both teams lost their last core in round 124, so the tie-breaks decided: "
                                     "collected titanium and harvesters were equal and A had more titanium stored"),
            ("titanium_collected", 40, "both teams lost their last core in round 39, so the tie-breaks decided: "
                                       "A had collected more titanium"),
            ("core_destroyed", 300, "B's last core was destroyed"),
            ("resigned", 12, "B resigned"),
        ]:
            with self.subTest(condition=condition, rounds=rounds):
                self.assertEqual(play_mod.how_decided(condition, "A", rounds), words)

    def test_bot_interpreters_start_without_site_unless_asked(self):
        for options, seen in (((), "site=False site-packages=False"), (("--site",), "site=True site-packages=True")):
            with self.subTest(options=options):
                done = play("--a", SITE_PROBE, "--b", "idle", "--map", "open", "--json",
                            "--replay", os.path.join(self.tmp.name, "m.replay26"), *options)
                self.assertEqual(done.returncode, 0, done.stderr)
                result = json.loads(done.stdout)
                self.assertEqual((result["win_condition"], result["resign_message"]), ("resigned", seen))

    def test_a_failing_bot_passes_on_the_engine_exit_code_and_says_why(self):
        cases = [
            (("--a", UNSOUND), 10, ["team A's bot", "failed validation", "`finally` blocks are not allowed"]),
            (("--b", UNLOADABLE), 11, ["team B's bot", UNLOADABLE, "failed to load", "ModuleNotFoundError"]),
            (("--a", UNSOUND, "--b", UNSOUND), 12, ["both bots failed validation", "team A's bot", "team B's bot"]),
            # Team B does nothing, so only team A can come near the hard limit.
            (("--a", SLEEPING, "--b", "idle", "--timeout", "10"), 10, ["team A's bot", "did not stop", "(team A)"]),
        ]
        for args, code, words in cases:
            with self.subTest(code=code):
                done = play(*args, "--map", "open", "--replay", os.path.join(self.tmp.name, "x.replay26"))
                self.assertEqual(done.returncode, code, done.stderr)
                sentence = done.stderr.strip().splitlines()[-1]
                self.assertTrue(sentence.startswith("velim play: "), sentence)
                for word in words:
                    self.assertIn(word, sentence)
                    self.assertEqual(done.stderr.count(word), sentence.count(word), f"{word!r} is said twice")

    def test_a_bot_that_ends_the_match_loses_it_and_the_sentence_says_how(self):
        # Each dodging bot against the starter, on both sides in turn: the
        # ones that end the process are named with their team's exit code;
        # the ones that only wreck their descriptors or forge a result lose
        # the match they then play out.
        cases = [
            ("exits", [], "its code ended the match process (exit status 0)"),
            ("exits_as_opponent", [], "its code ended the match process (exit status 10)"),
            ("keyboard_interrupt", [], "it raised KeyboardInterrupt"),
            ("sleeps_forever", ["--timeout", "10"], "did not stop"),
            # A match of its own from inside its turn, one it wins, then the end of the process.
            ("nested_match", [], "its code ended the match process (exit status 0)"),
            # Its thread's exit is its own, whoever's code is current then.
            ("marks_threads_then_exits", [], "its code ended the match process (exit status 0)"),
            # No thread may send a signal: the bot's own code fails, and it loses the match.
            ("sigint_self", [], None),
            ("sigkill_self", [], None),
            ("stops_self", [], None),
            ("closes_std_fds", [], None),
            ("aims_the_clock", [], None),  # no wall-clock stop to aim at here
            ("interrupts_main_from_thread", [], None),  # SIGINT is not the bots' to raise during a match
            ("ends_after_defeat", [], None),  # the result and the replay are in before its units end
            ("fills_stdout", [], None),
            ("forges_result", [], None),
        ]
        for i, (name, extra, words) in enumerate(cases):
            team = "AB"[i % 2]
            bot = os.path.join(DODGING, name)
            sides = ("--a", bot, "--b", "starter") if team == "A" else ("--a", "starter", "--b", bot)
            with self.subTest(bot=name, team=team):
                done = play(*sides, *extra, "--map", "open", "--replay", os.path.join(self.tmp.name, "d.replay26"))
                if words is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    starter = "B" if team == "A" else "A"
                    self.assertRegex(done.stdout.splitlines()[1], rf"^Winner: {starter} \(starter\) ")
                    continue
                self.assertEqual(done.returncode, 10 if team == "A" else 11, done.stderr)
                sentence = done.stderr.strip().splitlines()[-1]
                self.assertTrue(sentence.startswith(f"velim play: team {team}'s bot {bot}"), sentence)
                self.assertIn(words, sentence)
                self.assertEqual(done.stdout, "")

    def test_bots_whose_threads_take_time_lose_to_the_starter(self):
        # Threads spinning in the opponent's turns, threads always inside
        # the import system when their unit ends: each side once, with a
        # turn limit, and the starter wins.
        for i, name in enumerate(("spinning_threads", "import_parked_threads")):
            for team in "AB":
                bot = os.path.join(HOSTILE, name)
                sides = ("--a", bot, "--b", "starter") if team == "A" else ("--a", "starter", "--b", bot)
                with self.subTest(bot=name, team=team):
                    done = play(*sides, "--map", "open", "--timeout", "100",
                                "--replay", os.path.join(self.tmp.name, f"t{i}{team}.replay26"))
                    self.assertEqual(done.returncode, 0, done.stderr)
                    starter = "B" if team == "A" else "A"
                    self.assertRegex(done.stdout.splitlines()[1], rf"^Winner: {starter} \(starter\) ")

    def test_engine_errors_become_one_line_and_a_nonzero_exit(self):
        # The replay path is a directory: the engine plays the match and then
        # cannot write the replay.
        done = play("--a", "idle", "--b", "idle", "--map", "open", "--replay", self.tmp.name)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout, "")
        last = done.stderr.strip().splitlines()[-1]
        self.assertTrue(last.startswith("velim play: the match failed: OSError: failed to write replay "), last)

    def test_ctrl_c_abandons_the_match_and_writes_no_replay(self):
        # Ctrl-C on the terminal reaches play and its match process together; a SIGINT that reaches only the
        # match process (from outside: no bot may send one) ends the match the same way.
        slow = os.path.join(self.tmp.name, "slow")
        os.makedirs(slow)
        with open(os.path.join(slow, "main.py"), "w", encoding="utf-8") as f:
            f.write("import time\n\n\nclass Player:\n    def run(self, c):\n        time.sleep(0.01)\n")
        env = dict(os.environ, VELIM_ROOT=SOURCE, VELIM_BUILD_DIR=BUILD, VELIM_PYTHON_EXECUTABLE=PYTHON)
        for whom in ("group", "match process"):
            with self.subTest(whom=whom):
                replay = os.path.join(self.tmp.name, f"{whom}.replay26")
                proc = subprocess.Popen([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), "play",
                                         "--a", slow, "--b", "idle", "--map", "open", "--replay", replay],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True, env=env, start_new_session=True)
                self.addCleanup(proc.kill)
                shown = []
                for line in proc.stderr:
                    shown.append(line)
                    if line.startswith("Completed turn 0"):
                        break
                if whom == "group":
                    os.killpg(proc.pid, signal.SIGINT)
                else:
                    with open(f"/proc/{proc.pid}/task/{proc.pid}/children", encoding="utf-8") as f:
                        children = [int(pid) for pid in f.read().split()]
                    self.assertEqual(len(children), 1, children)
                    os.kill(children[0], signal.SIGINT)
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 130, "".join(shown) + err)
                self.assertEqual(out, "")
                self.assertEqual(err.strip().splitlines()[-1],
                                 "velim play: interrupted; the match was abandoned and no replay was written")
                self.assertFalse(os.path.exists(replay))

    def test_bad_arguments_are_refused_before_the_match(self):
        bad_map = os.path.join(self.tmp.name, "bad.txt")
        with open(bad_map, "w", encoding="utf-8") as f:
            f.write("....\n.A#.\n..B.\n....\n")
        for args, words in [(("--a", "no_such_bot"), "no bot at 'no_such_bot'"),
                            (("--map", "no_such_map"), "no map 'no_such_map'"),
                            (("--map", bad_map), "core A at (1, 1): footprint tile (2, 1) is a wall")]:
            with self.subTest(args=args):
                done = play(*args)
                self.assertEqual(done.returncode, 2)
                self.assertIn(words, done.stderr)


class Isolation(unittest.TestCase):
    """The match process starts isolated from the caller, as a tournament match does."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_the_match_process_keeps_nothing_of_the_callers_environment_descriptors_or_folders(self):
        bot = os.path.join(self.tmp.name, "probe")
        os.makedirs(bot)
        with open(os.path.join(bot, "main.py"), "w", encoding="utf-8") as f:
            f.write(PROBE)
        planted = os.path.join(self.tmp.name, "planted")
        os.makedirs(planted)
        reader, writer = os.pipe()
        self.addCleanup(os.close, reader)
        self.addCleanup(os.close, writer)
        env = dict(os.environ, PYTHONPATH=planted, VELIM_SECRET_OF_THE_CALLER="x")
        done = play("--a", bot, "--b", "idle", "--map", "open", "--replay", "r.replay26", cwd=self.tmp.name,
                    env=env, pass_fds=(writer,))
        self.assertEqual(done.returncode, 0, done.stderr)
        line = next(l for l in done.stderr.splitlines() if "] probe " in l)
        seen = json.loads(line.split("] probe ", 1)[1])
        # A sanitized build's Python is given its runtime's variables, nothing else of the caller's; its
        # wrapper, a shell script, adds PWD.
        sanitizer = [n for n in ("ASAN_OPTIONS", "LD_PRELOAD", "PYTHONMALLOC", "UBSAN_OPTIONS", "VELIM_SANITIZED")
                     if os.environ.get("VELIM_SANITIZED") and n in os.environ]
        sanitizer += ["PWD"] if os.environ.get("VELIM_SANITIZED") else []
        self.assertEqual(seen["env"], sorted(["HOME", "LANG", "PATH", *sanitizer]))
        # Beyond the standard three, only the engine's own descriptor reserve: /dev/null.
        self.assertEqual(seen["fds"][:3], [0, 1, 2])
        self.assertIn(seen["fd_targets"], ([], ["/dev/null"]), "only the standard three and the engine's reserve")
        self.assertNotIn(os.path.realpath(seen["cwd"]), (os.path.realpath(self.tmp.name), os.path.realpath(bot)))
        self.assertEqual(seen["cwd_files"], [])
        self.assertEqual(seen["path"][0], bot)
        for entry in seen["path"]:
            self.assertTrue(entry and entry != planted, seen["path"])
        # The caller's relative replay path is the caller's.
        self.assertTrue(os.path.isfile(os.path.join(self.tmp.name, "r.replay26")))

    def test_bots_that_plant_rewrite_or_write_through_descriptors_lose_every_match(self):
        # Each on both sides, against a fresh copy of the starter (one of
        # them rewrites the other team's folder): a starter win, or the
        # hostile team's own exit code.
        for name in ("planted_module", "rewritten_opponent", "inherited_descriptors"):
            for team in "AB":
                with self.subTest(bot=name, team=team):
                    starter = os.path.join(self.tmp.name, f"{name}-{team}", "starter")
                    shutil.copytree(os.path.join(SOURCE, "bots", "starter"), starter,
                                    ignore=shutil.ignore_patterns("__pycache__"))
                    bot = os.path.join(HOSTILE, name)
                    sides = ("--a", bot, "--b", starter) if team == "A" else ("--a", starter, "--b", bot)
                    done = play(*sides, "--replay", os.path.join(self.tmp.name, "h.replay26"),
                                cwd=os.path.dirname(starter))
                    if done.returncode == 0:
                        winner = "B" if team == "A" else "A"
                        self.assertRegex(done.stdout.splitlines()[1], rf"^Winner: {winner} \(starter\) ", done.stderr)
                    else:
                        self.assertEqual(done.returncode, 10 if team == "A" else 11, done.stderr)
                    self.assertFalse(os.path.exists(os.path.join(os.path.dirname(starter), "heapq.py")))


if __name__ == "__main__":
    unittest.main()
