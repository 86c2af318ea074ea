"""run_game's signature, argument binding and conversion.

Binding and conversion fail before anything else happens, so these calls run
in this process; whole matches run in child processes (velim_match)."""

import inspect
import sys
import tempfile
import unittest
from pathlib import Path

import velim_match as vm

sys.path.insert(0, vm.ENGINE_ROOT)
import velim_engine  # noqa: E402

OK = ("a.py", "b.py", "/nonexistent-engine-root", "m.map26")


def run_game(player_a, player_b, engine_root, map_path, replay="replay.replay26", seed=1, turn_timeout_ms=0):
    """A Python function with run_game's signature: binding errors must read the same."""


class Signature(unittest.TestCase):
    def test_module_has_only_run_game_with_its_text_signature_and_no_docstring(self):
        public = [n for n in vars(velim_engine) if not n.startswith("__")]
        self.assertEqual(public, ["run_game"])
        f = velim_engine.run_game
        self.assertIsNone(f.__doc__)
        self.assertEqual(
            f.__text_signature__,
            '(player_a, player_b, engine_root, map_path, replay="replay.replay26", seed=1, turn_timeout_ms=0)')
        self.assertEqual(list(inspect.signature(f).parameters),
                         ["player_a", "player_b", "engine_root", "map_path", "replay", "seed", "turn_timeout_ms"])


    def test_only_interpreters_sharing_the_gil_can_import_the_engine(self):
        import _interpreters
        code = f"import sys; sys.path.insert(0, {vm.ENGINE_ROOT!r}); import velim_engine"
        for kind, fails in (("isolated", True), ("legacy", False)):
            with self.subTest(kind):
                interp = _interpreters.create(_interpreters.new_config(kind))
                try:
                    error = _interpreters.exec(interp, code)
                finally:
                    _interpreters.destroy(interp)
                self.assertEqual(error is not None and error.type.__name__ == "ImportError", fails, error)


class Binding(unittest.TestCase):
    def check(self, exc_type, fragment, *args, **kwargs):
        path_before = list(sys.path)
        with self.assertRaises(exc_type) as cm:
            velim_engine.run_game(*args, **kwargs)
        self.assertIn(fragment, str(cm.exception))
        self.assertEqual(sys.path, path_before, "nothing may happen before the arguments are accepted")
        return str(cm.exception)

    def test_binding_errors_use_cpythons_words(self):
        # The same call of a Python function with the same signature gives
        # the text expected, suggestions and order of checks included.
        eight = OK + ("r", 1, 0, "extra")
        cases = [
            ((), {}, "missing 4 required positional arguments: 'player_a', 'player_b', 'engine_root', and 'map_path'"),
            (("a", "b"), {}, "missing 2 required positional arguments: 'engine_root' and 'map_path'"),
            (("a", "b", "r"), {"seed": 3}, "missing 1 required positional argument: 'map_path'"),
            ((), {"player_b": "b"}, "missing 3 required positional arguments"),
            (eight, {}, "takes from 4 to 7 positional arguments but 8 were given"),
            (OK, {"bogus": 1}, "got an unexpected keyword argument 'bogus'"),
            (OK, {"sed": 1}, "got an unexpected keyword argument 'sed'. Did you mean 'seed'?"),
            (OK, {"turn_timeout": 1}, "Did you mean 'turn_timeout_ms'?"),
            (OK, {"Replay": 1}, "Did you mean 'replay'?"),
            (OK, {"player_c": 1}, "Did you mean 'player_a'?"),
            (OK, {"x" * 41: 1}, "got an unexpected keyword argument"),
            (OK, {"player_a": "x"}, "got multiple values for argument 'player_a'"),
            (OK + ("r",), {"replay": "s"}, "got multiple values for argument 'replay'"),
            (eight, {"bogus": 1}, "got an unexpected keyword argument 'bogus'"),
            (eight, {"seed": 2}, "got multiple values for argument 'seed'"),
            (("a",), {"bogus": 1}, "got an unexpected keyword argument 'bogus'"),
        ]
        for args, kwargs, fragment in cases:
            with self.subTest(args=args, kwargs=kwargs):
                message = self.check(TypeError, fragment, *args, **kwargs)
                with self.assertRaises(TypeError) as twin:
                    run_game(*args, **kwargs)
                self.assertEqual(message, str(twin.exception))

    def test_conversion_errors_name_the_argument(self):
        cases = [
            ({"player_a": None}, TypeError, "argument 'player_a': "),
            ({"player_b": b"b.py"}, TypeError, "argument 'player_b': "),
            ({"engine_root": Path("/x")}, TypeError, "argument 'engine_root': "),
            ({"map_path": 3}, TypeError, "argument 'map_path': "),
            ({"replay": None}, TypeError, "argument 'replay': "),
            ({"seed": -1}, OverflowError, "argument 'seed': "),
            ({"seed": 2 ** 64}, OverflowError, "argument 'seed': "),
            ({"seed": 1.0}, TypeError, "argument 'seed': "),
            ({"turn_timeout_ms": "5"}, TypeError, "argument 'turn_timeout_ms': "),
            ({"turn_timeout_ms": -5}, OverflowError, "argument 'turn_timeout_ms': "),
            ({"player_a": "\udc80"}, ValueError, "argument 'player_a': "),
        ]
        names = ["player_a", "player_b", "engine_root", "map_path"]
        for change, exc_type, prefix in cases:
            with self.subTest(change=change):
                kwargs = dict(zip(names, OK))
                kwargs.update(change)
                message = self.check(exc_type, prefix, **kwargs)
                self.assertTrue(message.startswith(prefix), message)

    def test_the_first_failing_argument_in_signature_order_is_reported(self):
        self.check(TypeError, "argument 'map_path': ", "a", "b", "r", None, replay=None, seed=-1)
        self.check(OverflowError, "argument 'seed': ", "a", "b", "r", "m", seed=-1, turn_timeout_ms=None)


class AcceptedArguments(unittest.TestCase):
    def test_positional_call_uses_defaults_and_index_objects_are_accepted(self):
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            bot = vm.write_bot(tmp / "bot", vm.IDLE_BOT)
            m = vm.small_map(tmp / "m.map26")
            # Only the four required arguments: the replay lands in the
            # working directory under its default name.
            match = vm.run_match(bot, bot, vm.ENGINE_ROOT, m, cwd=tmp,
                                 after="import random; EXTRA['r'] = random.random()")
            self.assertEqual(match.rc, 0, match)
            self.assertEqual(match.result["replay"], "replay.replay26")
            self.assertTrue((tmp / "replay.replay26").is_file())
            import random
            random.seed(1)
            self.assertEqual(match.extra["r"], random.random())
            # seed through __index__ at the top of the range, and a limit of
            # the whole unsigned range, which plays as no practical limit.
            replay = tmp / "other.replay26"
            match = vm.play(bot, bot, m, replay=str(replay), turn_timeout_ms=2 ** 64 - 1,
                            before="""
                                class Big:
                                    def __index__(self):
                                        return 2 ** 64 - 1
                                kwargs["seed"] = Big()
                                """,
                            after="import random; EXTRA['r'] = random.random()")
            self.assertEqual(match.rc, 0, match)
            self.assertEqual(match.result["turns"], 1000)
            random.seed(2 ** 64 - 1)
            self.assertEqual(match.extra["r"], random.random())
            # A bool limit is 1 ms (B resigns at once: one round, two turns).
            quits = vm.write_bot(tmp / "quits", "class Player:\n    def run(self, c):\n        c.resign()\n")
            match = vm.play(bot, quits, m, replay=str(replay), turn_timeout_ms=True)
            self.assertEqual(match.rc, 0, match)
            self.assertEqual((match.result["turns"], match.result["win_condition"]), (1, "resigned"))

if __name__ == "__main__":
    unittest.main()
