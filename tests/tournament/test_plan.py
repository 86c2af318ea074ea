"""The job list, config files, the host page and how a finished match process is classified."""

import json
import os
import pathlib
import re
import struct
import subprocess
import tempfile
import unittest

import fixture
from tournament import config, ending, host_page, job, match_job, plan


class Plan(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        for name in ("alpha", "beta", "gamma"):
            fixture.make_bot(os.path.join(self.root, "bots"), name, "class Player: pass\n")
        for name in ("plain", "rocky"):
            fixture.make_map(os.path.join(self.root, "maps"), name)

    def tearDown(self):
        self.tmp.cleanup()

    def test_round_robin_plays_every_ordered_pair_on_every_map_and_seed(self):
        jobs = plan.build_jobs(["all"], ["all"], [5, 7], self.root)
        self.assertEqual(len(jobs), 3 * 2 * 2 * 2)  # ordered pairs x maps x seeds
        pairs = {(j["bot_a"], j["bot_b"]) for j in jobs}
        self.assertEqual(pairs, {(a, b) for a in ("alpha", "beta", "gamma") for b in ("alpha", "beta", "gamma")
                                 if a != b})
        self.assertEqual(len({j["key"] for j in jobs}), len(jobs))
        self.assertEqual(len({j["folder"] for j in jobs}), len(jobs))
        self.assertEqual([j["index"] for j in jobs], list(range(len(jobs))))
        j = jobs[0]
        self.assertEqual(j["bot_a_path"], os.path.join(self.root, "bots", j["bot_a"], "main.py"))
        self.assertEqual(j["map_path"], os.path.join(self.root, "maps", j["map"] + ".map26"))

    def test_bots_and_maps_by_folder_file_or_bundled_name(self):
        bots = os.path.join(self.root, "bots")
        jobs = plan.build_jobs([os.path.join(bots, "alpha"), os.path.join(bots, "beta", "main.py"), "gamma"],
                               [os.path.join(self.root, "maps", "rocky.map26"), "plain"], [1], self.root)
        self.assertEqual({j["bot_a"] for j in jobs}, {"alpha", "beta", "gamma"})
        self.assertEqual({j["map"] for j in jobs}, {"rocky", "plain"})

    def test_plans_that_cannot_be_played(self):
        other = fixture.make_bot(os.path.join(self.root, "elsewhere"), "alpha", "class Player: pass\n")
        odd = fixture.make_bot(self.root, "bad name", "class Player: pass\n")
        cases = [
            (["alpha", "nobody"], ["plain"], [1], "no bot 'nobody'"),
            (["alpha"], ["plain"], [1], "at least two bots"),
            (["alpha", other], ["plain"], [1], "bot name given twice: alpha"),
            (["alpha", odd], ["plain"], [1], "must use only letters"),
            (["alpha", "beta"], ["nowhere"], [1], "no map 'nowhere'"),
            (["alpha", "beta"], ["plain"], [-1], "outside"),
            (["alpha", "beta"], ["plain"], [3, 3], "seed is given twice"),
        ]
        for bots, maps, seeds, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(plan.PlanError) as caught:
                    plan.build_jobs(bots, maps, seeds, self.root)
                self.assertIn(message, str(caught.exception))

    def test_plan_file_round_trip_finds_its_output_directory(self):
        jobs = plan.build_jobs(["alpha", "beta"], ["plain"], [1], self.root)
        path = plan.write_plan(os.path.join(self.root, "out"), {"sandbox": True}, jobs)
        moved = os.path.join(self.root, "moved")
        os.rename(os.path.join(self.root, "out"), moved)
        read = plan.read_plan(os.path.join(moved, os.path.basename(path)))
        self.assertEqual(read["jobs"], jobs)
        self.assertEqual(read["out_dir"], moved)


class ConfigFile(unittest.TestCase):
    def test_json_and_ini_give_the_same_settings(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "t.json"), "w") as f:
                json.dump({"bots": ["a", "b"], "maps": ["m"], "seeds": [1, 2], "out": "res", "jobs": 3,
                           "timeout": 9000, "sandbox": False, "site": True}, f)
            with open(os.path.join(d, "t.ini"), "w") as f:
                f.write("[tournament]\nbots = a, b\nmaps = m\nseeds = 1 2\nout = res\njobs = 3\n"
                        "timeout = 9000\nsandbox = no\nsite = yes\n")
            from_json, from_ini = config.load(os.path.join(d, "t.json")), config.load(os.path.join(d, "t.ini"))
            self.assertEqual(from_json, from_ini)
            self.assertEqual(from_json["out"], os.path.join(d, "res"))
            self.assertEqual(from_json["seeds"], [1, 2])
            self.assertIs(from_json["site"], True)

    def test_match_processes_start_without_site_unless_asked(self):
        settings = {"python": "py", "match_script": "match.py", "engine_root": "engine", "turn_timeout_ms": 0,
                    "sandbox": False}
        for site, start in ((None, ["py", "-I", "-S", "match.py"]), (False, ["py", "-I", "-S", "match.py"]),
                            (True, ["py", "-I", "match.py"])):
            with self.subTest(site=site):
                given = dict(settings) if site is None else dict(settings, site=site)
                command = job.match_command(given, "play", "a/main.py", "b/main.py", "m.map26", 1)
                self.assertEqual(command[:len(start)], start)

    def test_bad_config_files(self):
        cases = [
            ('{"bots": "a b"}', "bots must be a list"),
            ('{"seeds": ["x"]}', "seeds must be integers"),
            ('{"colour": 1}', "unknown setting colour"),
            ('{"bots": [', "t.cfg"),
            ("[other]\nbots = a\n", "no [tournament] section"),
            ("[tournament]\nsandbox = maybe\n", "sandbox must be true or false"),
            ('{"site": "yes"}', "site must be true or false"),
            ('{"executor": "cloud"}', "executor must be local or slurm"),
        ]
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "t.cfg")
            for text, message in cases:
                with self.subTest(text=text):
                    with open(path, "w") as f:
                        f.write(text)
                    with self.assertRaises(config.ConfigError) as caught:
                        config.load(path)
                    self.assertIn(message, str(caught.exception))


def page(result=None, running=None, threads="", blamed=None, reason=None, steps=(0, 0), step_start=0, ended=None,
         tracing=False):
    """What host_page.read() returns for a match process that left these records. steps: each team's
    step time in seconds; step_start: seconds since the match started (at 0 s) when the current step began;
    ended: (kind, team or "engine", value) of a traced end."""
    return {"running": running, "threads": {t: t in threads for t in "AB"}, "blamed": blamed,
            "blame_reason": reason, "result": result, "replay_written": result is not None,
            "match_start_ns": 1, "step_ns": {"A": int(steps[0] * 1e9), "B": int(steps[1] * 1e9)},
            "step_start_ns": int(step_start * 1e9) + 1 if running else 0, "tracing": tracing,
            "ended": None if ended is None else {"kind": ended[0], "by": ended[1], "value": ended[2],
                                                   "step": running, "ns": 0}}


class Classify(unittest.TestCase):
    JOB = {"key": "x|y|m|1", "bot_a": "x", "bot_b": "y", "map": "m", "seed": 1}
    PLAYED = {"winner": "B", "turns": 812, "win_condition": "core destroyed",
              "resign_message": None, "a_titanium": 1, "a_titanium_collected": 2, "b_titanium": 3,
              "b_titanium_collected": 4, "a_units": 5, "a_buildings": 6, "b_units": 7, "b_buildings": 8}

    def test_every_way_a_match_process_can_end(self):
        interrupt = host_page.BLAME_REASONS[1]
        cases = [
            # exit code, timed out, host page, status, winner
            (0, False, page(self.PLAYED), "ok", "B"),
            (1, False, page(self.PLAYED), "ok", "B"),  # the host failed after the match: it still counts
            (-9, True, page(self.PLAYED), "ok", "B"),  # so does a hang in what a bot left running
            (10, False, page(), "bot_failed", "B"),
            (11, False, page(), "bot_failed", "A"),
            (12, False, page(), "bot_failed", "none"),
            (11, False, None, "bot_failed", "A"),  # no page at all: the exit code, checked below
            (3, False, page(), "engine_error", None),
            (-9, True, page(), "timeout", None),
            (-9, False, page(), "crashed", None),
            (137, False, None, "crashed", None),
            (0, False, page(), "crashed", None),  # exited without a result
            (0, False, page(dict(self.PLAYED, winner="C")), "crashed", None),
            (0, False, page(dict(self.PLAYED, turns="812")), "crashed", None),
            # No result, and a team's code was running: that team ended the match.
            (0, False, page(running="A"), "bot_failed", "B"),
            # At the wall-clock limit: the team whose steps used the clock, whoever runs at the stop.
            (-9, True, page(running="B", step_start=1.0), "bot_failed", "A"),  # B's step ran the 19 s
            (-9, True, page(running="B", steps=(18.5, 0.4), step_start=19.5), "bot_failed", "B"),  # an aimed stop
            (-9, True, page(running="A", steps=(3.0, 4.0), step_start=19.9), "timeout", None),  # neither's
            (-9, False, page(running="A", steps=(18.0, 1.0), tracing=True), "crashed", None),  # SIGKILL: nobody's
            (137, False, page(running="A", tracing=True), "crashed", None),  # the same through the sandbox
            (128 + 24, False, page(running="A", steps=(1.0, 18.0), step_start=19.0, tracing=True), "bot_failed",
             "A"),  # SIGXCPU: the CPU-time limit, B's steps
            (139, False, page(running="A", tracing=True), "bot_failed", "B"),  # an untraced fault: as before
            # A traced end is the team of the thread that made it, whoever's step ran.
            (137, False, page(running="A", threads="B", ended=("exit", "B", 137), tracing=True), "bot_failed", "A"),
            (139, False, page(running="B", threads="A", ended=("fault", "A", 11), tracing=True), "bot_failed", "B"),
            (3, False, page(ended=("exit", "engine", 3), tracing=True), "engine_error", None),
            (11, False, page(running="A"), "bot_failed", "B"),  # it exits with its opponent's code
            (-19, False, page(running="B", threads="B"), "bot_failed", "A"),  # its own threads change nothing
            (-9, False, page(running="A", threads="B"), "crashed", None),  # B's thread may have done it
            (3, False, page(blamed="B", reason=interrupt), "bot_failed", "A"),
            (3, False, page(blamed="B", reason=interrupt, threads="A"), "bot_failed", "A"),  # out of B's own turn
            (3, False, page(blamed="A", reason=host_page.BLAME_REASONS[2], threads="B"), "engine_error", None),
        ]
        for code, timed_out, found, status, winner in cases:
            with self.subTest(code=code, timed_out=timed_out, page=found):
                r = job.classify(self.JOB, code, timed_out, found, "tail", 1.5, "replay/path", ended_ns=20 * 10**9 + 1)
                self.assertEqual((r["status"], r["winner"]), (status, winner))
                self.assertEqual(r["exit_code"], code)
                if status == "ok":
                    self.assertEqual((r["turns"], r["b_buildings"], r["replay"]), (812, 8, "replay/path"))
                    self.assertIsNone(r["stderr_tail"])
                else:
                    self.assertIsNone(r["replay"])
                    self.assertEqual(r["stderr_tail"], "tail")
                if status == "bot_failed" and found and (found["running"] or found["blamed"]):
                    self.assertTrue(r["win_condition"].startswith(f"bot {'AB'[winner == 'A']} ended the match: "),
                                    r["win_condition"])
                if status == "crashed" and code in (-9, 137) and found and found["tracing"]:
                    # What is known of it, and that it is played again.
                    self.assertEqual(r["win_condition"], "the match process died of SIGKILL after 1.5 s, in team "
                                     "A's step (no bot code can send it: played again by --retry-failed)")

    def test_a_blame_counts_only_as_far_as_the_blamed_bots_fail_on_their_own(self):
        cases = [
            # exit code, teams whose bot fails alone, status, winner
            (11, {"B"}, "bot_failed", "A"),
            (11, set(), "crashed", None),  # exit 11 from engine code, but B loads on its own
            (10, {"A"}, "bot_failed", "B"),
            (12, {"A"}, "bot_failed", "B"),  # only A really fails: B is not dragged down with it
            (12, {"A", "B"}, "bot_failed", "none"),
            (12, set(), "crashed", None),
        ]
        for code, failing, status, winner in cases:
            with self.subTest(code=code, failing=failing):
                r = job.classify(self.JOB, code, False, page(), "tail", 1.0, None, failing)
                self.assertEqual((r["status"], r["winner"]), (status, winner))


class Ending(unittest.TestCase):
    """The one verdict on a match's ending: the engine's exit codes and lines, and what they say with the page."""

    def test_the_exit_codes_are_the_engines(self):
        # The engine names its codes in src/runner/exit_codes.h, and every end of its host process on a team's
        # account takes them from there: no code is written as a number where the process ends.
        runner = pathlib.Path(fixture.SOURCE, "src", "runner")
        header = (runner / "exit_codes.h").read_text(encoding="utf-8")
        named = {name: int(value) for name, value in re.findall(r"constexpr int (k\w+) = (\d+);", header)}
        self.assertEqual(named, {"kTeamAExit": ending.BOT_A_FAILED, "kTeamBExit": ending.BOT_B_FAILED,
                                 "kBothTeamsExit": ending.BOTH_FAILED})
        sources = {path.name: path.read_text(encoding="utf-8") for path in sorted(runner.glob("*.cpp"))}
        for name, text in sources.items():
            self.assertEqual(re.findall(r"_exit\(\s*\d+|\b1[012] \+ team\b|\? 1[01] : 1[01]", text), [], name)
        self.assertIn("::_exit(a ? kTeamAExit : kTeamBExit);", sources["match.cpp"])
        self.assertIn("::_exit(kBothTeamsExit);", sources["match.cpp"])
        self.assertEqual((ending.exit_code("A"), ending.exit_code("B")), (ending.BOT_A_FAILED, ending.BOT_A_FAILED + 1))
        self.assertEqual(ending.FAILED_TEAMS, {10: ("A",), 11: ("B",), 12: ("A", "B")})

    def test_the_engines_lines_say_which_bot_failed_and_why(self):
        late = "[runner] unit 7 (team A) did not stop by its hard deadline; ending the host process"
        cases = [
            # exit code, page, lines: status, losers, blamed, the engine ended it, the line's step and what it says
            (10, page(), ["noise", "Bot A failed validation: `finally` blocks are not allowed"],
             ("bot_failed", ("A",), False, False, "validation", {"A": "`finally` blocks are not allowed"})),
            (11, page(), ["Bot B failed to load: ModuleNotFoundError: x", "Bot A failed to load: y"],
             ("bot_failed", ("B",), False, False, "to load", {"B": "ModuleNotFoundError: x"})),
            (12, page(), ["Bot A failed validation: a", "Both bots failed to load: A=p, B=q"],
             ("bot_failed", ("A", "B"), False, False, "to load", {"A": "p", "B": "q"})),
            # The line of another ending says nothing of this one.
            (11, page(), ["Both bots failed validation: A=p, B=q", "[runner] team B changed the shared x"],
             ("bot_failed", ("B",), False, False, None, None)),
            # Only A's code ran when the engine ended the process with A's code: it did not stop in time.
            (10, page(running="A"), [late],
             ("bot_failed", ("A",), True, True, "hard deadline", {"who": "unit 7 (team A)"})),
            # Its opponent's code from A's turn: A ended the match, in its own way.
            (11, page(running="A"), [late], ("bot_failed", ("A",), True, False, None, None)),
            (3, page(), ["Bot A failed validation: a"], ("engine_error", (), False, False, None, None)),
        ]
        for code, found, lines, expected in cases:
            with self.subTest(code=code, lines=lines):
                v = ending.verdict(code, found, lines)
                self.assertEqual((v.status, v.losers, v.blamed, v.engine_ended, v.line and v.line.step,
                                  v.line and v.line.said), expected)
        self.assertEqual(ending.refusal_line("A", ["Bot A failed to load: y", "Both bots failed validation: A=p, B=q",
                                                   "Bot B failed to load: z"]),
                         "Both bots failed validation: A=p, B=q")
        self.assertIsNone(ending.refusal_line("A", ["Bot B failed to load: z", late]))

    def test_an_exit_code_is_checked_only_where_nothing_backs_it(self):
        cases = [
            (11, page(), False, ("B",)),
            (12, None, False, ("A", "B")),  # no engine had the page
            (10, page(running="A"), False, None),  # the page names A
            (10, page(dict(Classify.PLAYED)), False, None),  # decided
            (11, page(ended=("exit", "engine", 11), tracing=True), False, None),  # the engine's own exit
            (11, page(ended=("exit", "engine", 10), tracing=True), False, ("B",)),  # not this exit
            (11, page(), True, None),  # stopped at the wall-clock limit
            (3, page(), False, None),
        ]
        for code, found, timed_out, teams in cases:
            with self.subTest(code=code, page=found, timed_out=timed_out):
                self.assertEqual(ending.unbacked_blame(found, code, timed_out), teams)


class MatchScript(unittest.TestCase):
    SCRIPT = os.path.join(fixture.TOOLS, "tournament", "match_job.py")

    def test_an_engine_error_is_printed_or_written_to_the_result_file(self):
        # No engine in the engine root: run_game's import fails, the error every host must tell apart.
        with tempfile.TemporaryDirectory() as d:
            result = os.path.join(d, "result.json")
            for result_file in (None, result):
                with self.subTest(result_file=result_file):
                    args = match_job.arguments(os.path.join(d, "no-engine"), "a/main.py", "b/main.py", "m.map26",
                                               os.path.join(d, "r.replay26"), 7, 0, result_file=result_file)
                    done = subprocess.run([fixture.PYTHON, "-I", "-S", self.SCRIPT, *args], capture_output=True,
                                          text=True, timeout=60)
                    self.assertEqual(done.returncode, ending.ENGINE_ERROR_EXIT, done.stderr)
                    self.assertEqual(done.stdout, "")
                    said = "ModuleNotFoundError: No module named 'velim_engine'"
                    if result_file is None:
                        self.assertEqual(done.stderr.splitlines()[-1], f"engine error: {said}")
                        self.assertFalse(os.path.exists(result))
                    else:
                        self.assertEqual(done.stderr, "")
                        with open(result, encoding="utf-8") as f:
                            self.assertEqual(json.load(f), {"error": said})


class HostPage(unittest.TestCase):
    def test_a_page_no_engine_mapped_says_nothing_and_the_layout_reads_back(self):
        fd = host_page.create()
        try:
            self.assertIsNone(host_page.read(fd))
            raw = bytearray(host_page.SIZE)
            message = "gg, well played".encode()
            struct.pack_into("=8s6I6i4Q2I", raw, 0, host_page.MAGIC, 2, 0, 1, 0, 0, 2, 1, 812, 1, 2, 3, 4,
                             5, 6, 7, 8, len("resigned"), len(message))
            raw[96:96 + 8] = b"resigned"
            raw[160:160 + len(message)] = message
            # The step clock, a traced exit of team A's thread in B's step, the replay's size and digest.
            struct.pack_into("=4Q2IiIQI4xQ32s", raw, 3072, 5, 7 * 10**9, 3 * 10**9, 11, 1, 1, 137, 2, 99, 1, 4096,
                             b"d" * 32)
            os.pwrite(fd, bytes(raw), 0)
            found = host_page.read(fd)
        finally:
            os.close(fd)
        self.assertEqual((found["running"], found["threads"], found["blamed"]), ("B", {"A": False, "B": True}, None))
        self.assertEqual(host_page.result_dict(found, "r.replay26"),
                         {"replay": "r.replay26", "winner": "B", "turns": 812, "win_condition": "resigned",
                          "resign_message": "gg, well played", "a_titanium": 1, "a_titanium_collected": 2,
                          "b_titanium": 3, "b_titanium_collected": 4, "a_units": 5, "a_buildings": 6,
                          "b_units": 7, "b_buildings": 8})
        self.assertEqual((found["match_start_ns"], found["step_ns"], found["step_start_ns"], found["tracing"]),
                         (5, {"A": 7 * 10**9, "B": 3 * 10**9}, 11, True))
        self.assertEqual(found["ended"], {"kind": "exit", "by": "A", "value": 137, "step": "B", "ns": 99})
        self.assertEqual(found["replay"], {"size": 4096, "sha256": b"d" * 32})
        self.assertIsNone(ending.blame(found))  # a result names nobody
        self.assertFalse(ending.engine_verdict(found, 137))  # the exit was team A's
        found["result"] = None
        self.assertEqual(ending.blame(found, 137), ("A", "its code ended the match process (exit status 137)"))
        self.assertIsNone(ending.died_of(found, 137))  # an exit, not a death by SIGKILL


if __name__ == "__main__":
    unittest.main()
