"""TEST DOUBLE: a stand-in for the engine module, used only by the tournament tests.

It has the engine's run_game signature, result keys and failure behaviour
(exit 10/11/12 for bots that fail to load, an exception for a broken match)
but no game: it loads each bot's main file, calls Player().run(None) once,
and lets the bot with the higher STRENGTH win (equal strengths: a draw).
What player A's run() returns comes back as "resign_message", so a bot can
report what it managed to do from inside the match process. A bot with
ENGINE_FAULT = True makes this stand-in raise, as an engine fault would.
When the environment names STAND_IN_PLAY_LOG, every finished match appends
a line to that file: the bots, map, seed, start and end time (used to
count how often each match was played, and how many ran at once).
"""

import importlib.util
import os
import sys
import time


def _load(path):
    folder = os.path.dirname(path) or "."
    if folder not in sys.path:
        sys.path.insert(0, folder)
    spec = importlib.util.spec_from_file_location("player_mod", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.Player  # noqa: B018 -- a bot without Player fails to load, as in the engine
    return module


def run_game(player_a, player_b, engine_root, map_path, replay="replay.replay26", seed=1, turn_timeout_ms=0):
    started = time.time()
    modules, errors = [], []
    for path in (player_a, player_b):
        try:
            modules.append(_load(path))
            errors.append(None)
        except BaseException as e:  # any failure to load is the bot's
            modules.append(None)
            errors.append(f"{type(e).__qualname__}: {e}")
    if errors[0] and errors[1]:
        print(f"Both bots failed to load: A={errors[0]}, B={errors[1]}", file=sys.stderr, flush=True)
        os._exit(12)
    for team, code in (("A", 10), ("B", 11)):
        err = errors[0 if team == "A" else 1]
        if err:
            print(f"Bot {team} failed to load: {err}", file=sys.stderr, flush=True)
            os._exit(code)
    with open(map_path, "rb") as f:
        f.read()
    if any(getattr(m, "ENGINE_FAULT", False) for m in modules):
        raise RuntimeError("stand-in engine fault")
    reports = []
    for m in modules:
        try:
            reports.append(m.Player().run(None))
        except Exception as e:  # in the engine a raising bot loses its unit
            reports.append(f"raised {type(e).__qualname__}: {e}")
    strength = [getattr(m, "STRENGTH", 0) for m in modules]
    winner = "A" if strength[0] > strength[1] else "B" if strength[1] > strength[0] else "draw"
    os.makedirs(os.path.dirname(os.path.abspath(replay)), exist_ok=True)
    with open(replay, "wb") as f:
        f.write(f"stand-in replay seed={seed}\n".encode())
    log = os.environ.get("STAND_IN_PLAY_LOG")
    if log:
        with open(log, "a") as f:
            f.write(f"{os.path.basename(os.path.dirname(player_a))} {os.path.basename(os.path.dirname(player_b))} "
                    f"{os.path.basename(map_path)} {seed} {started} {time.time()}\n")
    return {
        "replay": replay, "winner": winner, "turns": 1000, "win_condition": "stand-in strength",
        "resign_message": None if reports[0] is None else str(reports[0]),
        "a_titanium": 500 + strength[0], "a_titanium_collected": strength[0],
        "b_titanium": 500 + strength[1], "b_titanium_collected": strength[1],
        "a_units": 1, "a_buildings": 1, "b_units": 1, "b_buildings": 1,
    }
