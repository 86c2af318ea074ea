"""The source check and the trial load: their messages and the exits 10, 11
and 12 that end the host process."""

import tempfile
import unittest
from pathlib import Path

import velim_match as vm

# A bot whose main module leaves a mark when it is executed (trial load).
MARKING_BOT = """
import os
open(os.path.join(os.path.dirname(__file__), "loaded"), "w").close()
{tail}
"""


class Tmp(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._tmp.name)
        self.addCleanup(self._tmp.cleanup)
        self.idle = vm.write_bot(self.tmp / "idle", vm.IDLE_BOT)
        self.map = vm.small_map(self.tmp / "m.map26")

    def bot(self, name, main=vm.IDLE_BOT, files=None):
        return vm.write_bot(self.tmp / name, main, files)

    def assertExit(self, match, code, line):
        self.assertEqual(match.rc, code, match)
        self.assertEqual(match.stderr, line + "\n")
        self.assertEqual(match.stdout, "")
        self.assertEqual(match.report, {}, "run_game must not return")


class SourceCheck(Tmp):
    def test_each_violation_is_reported_with_its_display_path_and_line(self):
        cases = [
            ("main.py", "x = 1\ntry:\n    pass\nexcept:\n    pass\n",
             "<bot>/main.py:4: bare `except:` is not allowed; use a specific exception type"),
            ("main.py", "try:\n    pass\nexcept SystemExit:\n    pass\n",
             "<bot>/main.py:3: `SystemExit` is not an allowed exception type"),
            ("main.py", "try:\n    pass\nexcept (ValueError, BaseException):\n    pass\n",
             "<bot>/main.py:3: `BaseException` is not an allowed exception type"),
            ("main.py", "import velim\ntry:\n    pass\nexcept velim.GameError:\n    pass\n",
             "<bot>/main.py:4: except handler types must be plain names"),
            ("main.py", "try:\n    pass\nexcept (ValueError, mod.Error):\n    pass\n",
             "<bot>/main.py:3: except handler types must be plain names"),
            ("main.py", "try:\n    pass\nexcept ValueError:\n    pass\nfinally:\n\n    y = 2\n",
             "<bot>/main.py:7: `finally` blocks are not allowed"),
            ("main.py", "try:\n    pass\nexcept* KeyboardInterrupt:\n    pass\n",
             "<bot>/main.py:3: `KeyboardInterrupt` is not an allowed exception type"),
            ("pkg/__init__.py", "try:\n    pass\nexcept:\n    pass\n",
             "<bot>/pkg.py:3: bare `except:` is not allowed; use a specific exception type"),
            ("a/b/c.py", "try:\n    pass\nexcept GeneratorExit:\n    pass\nexcept KeyboardInterrupt:\n    pass\n",
             "<bot>/a/b/c.py:5: `KeyboardInterrupt` is not an allowed exception type"),
        ]
        for i, (rel, source, message) in enumerate(cases):
            with self.subTest(file=rel, message=message):
                files = {} if rel == "main.py" else {rel: source}
                main = vm.IDLE_BOT if rel != "main.py" else source + vm.IDLE_BOT
                bot = self.bot(f"case{i}", main, files)
                self.assertExit(vm.play(bot, self.idle, self.map), 10, "Bot A failed validation: ValueError: " + message)

    def test_each_file_is_read_as_import_decodes_it(self):
        hidden = "try:\n    pass\nfinally:\n    pass\n"
        cases = [
            # A coding declaration: Latin-1 bytes that are not UTF-8.
            (b"# -*- coding: latin-1 -*-\nNAME = '\xe9'\n" + hidden.encode(), "<bot>/helper.py:6"),
            (b"# vim: set fileencoding=cp1252 :\nNAME = '\x80'\n" + hidden.encode(), "<bot>/helper.py:6"),
            # A UTF-8 byte order mark.
            (b"\xef\xbb\xbfNAME = '\xc3\xa9'\n" + hidden.encode(), "<bot>/helper.py:5"),
        ]
        for i, (data, where) in enumerate(cases):
            with self.subTest(where=where, data=data[:30]):
                bot = self.bot(f"coded{i}", files={"helper.py": data})
                self.assertExit(vm.play(bot, self.idle, self.map), 10,
                                f"Bot A failed validation: ValueError: {where}: `finally` blocks are not allowed")

    def test_links_inside_the_folder_are_read_once_and_links_out_of_it_refuse_the_bot(self):
        bad = "try:\n    pass\nexcept:\n    pass\n"
        inside = self.bot("inside", files={"real/mod.py": bad})
        (Path(inside).parent / "alias").symlink_to("real")
        (Path(inside).parent / "real" / "loop").symlink_to("..")
        # One folder under two names, and a loop back up: walked once, by whichever name comes first.
        match = vm.play(inside, self.idle, self.map)
        self.assertEqual(match.rc, 10, match)
        self.assertRegex(match.stderr, r"^Bot A failed validation: ValueError: <bot>/(real|alias)/mod.py:3: bare")
        for target in (self.tmp, self.tmp / "missing"):
            with self.subTest(target=target):
                bot = self.bot(f"out_{target.name}")
                (Path(bot).parent / "link").symlink_to(target)
                self.assertExit(vm.play(bot, self.idle, self.map), 10, "Bot A failed validation: ValueError: "
                                "<bot>/link: symbolic links must lead to a file or folder inside the bot folder")

    def test_a_syntax_error_in_a_file_never_imported_fails_validation(self):
        bot = self.bot("syntax", files={"unused/helper.py": "def broken(:\n"})
        match = vm.play(self.idle, bot, self.map)
        self.assertEqual(match.rc, 11, match)
        self.assertTrue(match.stderr.startswith("Bot B failed validation: SyntaxError: "), match.stderr)
        self.assertIn("(helper.py, line 1)", match.stderr)

    def test_allowed_handlers_and_unchecked_files_pass(self):
        main = """
            import contextlib
            from velim import GameError
            try:
                pass
            except (ValueError, KeyError):
                pass
            except GameError:
                pass
            except Exception as e:
                pass
            with contextlib.suppress(ValueError):
                pass
            try:
                pass
            except* ValueError:
                pass
            finally:
                pass
            class Player:
                def run(self, controller):
                    pass
            """
        bad = "try:\n    pass\nexcept:\n    pass\n"
        bot = self.bot("fine", main, {"notes.txt": bad, "LOUD.PY": bad, "cache/x.pyc": b"\x00\x01", "bad.py": b"\xff\xfe"})
        match = vm.play(bot, bot, self.map, replay=str(self.tmp / "r.replay26"))
        self.assertEqual(match.rc, 0, match)
        self.assertEqual(match.result["turns"], 1000)


class Exits(Tmp):
    def test_validation_and_load_failures_end_the_process(self):
        bare = "try:\n    pass\nexcept:\n    pass\n"
        bare_msg = "ValueError: <bot>/main.py:3: bare `except:` is not allowed; use a specific exception type"
        no_player = self.bot("no_player", "x = 1\n")
        no_player_msg = "AttributeError: module 'player_mod' has no attribute 'Player'"
        raises = self.bot("raises", "raise RuntimeError('import boom')\n")
        cases = [
            (self.bot("bad_a", bare), self.idle, 10, "Bot A failed validation: " + bare_msg),
            (self.idle, self.bot("bad_b", bare), 11, "Bot B failed validation: " + bare_msg),
            (no_player, self.idle, 10, "Bot A failed to load: " + no_player_msg),
            (self.idle, raises, 11, "Bot B failed to load: RuntimeError: import boom"),
            (no_player, raises, 12, f"Both bots failed to load: A={no_player_msg}, B=RuntimeError: import boom"),
        ]
        for a, b, code, line in cases:
            with self.subTest(line=line):
                self.assertExit(vm.play(a, b, self.map), code, line)

    def test_a_missing_main_file_fails_its_trial_load(self):
        missing = str(self.tmp / "nowhere" / "main.py")
        match = vm.play(self.idle, missing, self.map)
        self.assertEqual(match.rc, 11, match)
        self.assertTrue(match.stderr.startswith("Bot B failed to load: FileNotFoundError: "), match.stderr)

    def test_the_trial_load_assigns_no_controller(self):
        early = self.bot("early", "from velim import Controller\n" + vm.IDLE_BOT)
        match = vm.play(early, self.idle, self.map)
        self.assertEqual(match.rc, 10, match)
        self.assertTrue(match.stderr.startswith(
            "Bot A failed to load: ImportError: cannot import name 'Controller' from 'velim'"), match.stderr)

    def test_no_trial_load_runs_when_a_check_failed(self):
        bare = "try:\n    pass\nexcept:\n    pass\n"
        both_bad = (self.bot("bad_a", MARKING_BOT.format(tail=bare)), self.bot("bad_b", MARKING_BOT.format(tail=bare)))
        msg = "ValueError: <bot>/main.py:6: bare `except:` is not allowed; use a specific exception type"
        self.assertExit(vm.play(*both_bad, self.map), 12, f"Both bots failed validation: A={msg}, B={msg}")
        # A fails the check, B would fail to load: only A's failure is reported.
        loads_badly = self.bot("loads_badly", MARKING_BOT.format(tail="raise RuntimeError('never')"))
        self.assertExit(vm.play(both_bad[0], loads_badly, self.map), 10, "Bot A failed validation: " + msg)
        for bot in both_bad + (loads_badly,):
            self.assertFalse((Path(bot).parent / "loaded").exists(), bot)

    def test_the_trial_load_runs_module_code_once_per_bot_without_calling_player(self):
        main = MARKING_BOT.format(tail="""
class Player:
    def __init__(self):
        raise RuntimeError("made in a unit only")
    def run(self, controller):
        pass
""")
        bot = self.bot("marking", main)
        match = vm.play(bot, self.idle, self.map, replay=str(self.tmp / "r.replay26"))
        self.assertEqual(match.rc, 0, match)
        self.assertTrue((Path(bot).parent / "loaded").exists())
        # The unit's own Player() fails: its core is destroyed and B wins.
        self.assertEqual(match.stderr, "[runner] unit 1 failed to init: RuntimeError: made in a unit only\n")
        self.assertEqual(match.result["winner"], "B")
        self.assertEqual(match.result["turns"], 1)


if __name__ == "__main__":
    unittest.main()
