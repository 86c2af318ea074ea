"""Engine figures for one unit turn, one unit preparation and one live unit
interpreter, measured through whole matches (not a test):

    VELIM_ENGINE_ROOT=build/engine PYTHONPATH=tests/support \\
        $VELIM_PYTHON tests/runner/measure_runner.py

Compare with build/tests/runner/interpreter_costs <engine root>.
"""

import sys
import tempfile
import time
from pathlib import Path

import velim_match as vm

IDLE = vm.IDLE_BOT
# Each core spawns a builder bot whenever it can in the first rounds; the
# builders stay idle. The core logs the resident memory of the process.
SPAWNER = """
from velim import Position
def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
class Player:
    def run(self, c):
        if c.get_entity_type().name != "CORE":
            return
        print(rss(), c.get_unit_count())
        if c.get_current_round() == {resign}:
            c.resign()
        if c.get_current_round() < {rounds}:
            p = c.get_position()
            for dx in range(-1, 3):
                for dy in range(-1, 3):
                    q = Position(p.x + dx, p.y + dy)
                    if c.can_spawn(q):
                        c.spawn_builder(q)
                        return
"""
# The core spawns a builder whenever it can; each builder destroys itself in
# its first turn: one preparation and one ending per builder.
CHURN = """
from velim import Position
class Player:
    def run(self, c):
        if c.get_entity_type().name == "CORE":
            p = c.get_position()
            q = Position(p.x + 2, p.y)
            if c.can_spawn(q):
                c.spawn_builder(q)
        else:
            c.self_destruct()
"""


def timed(a, b, m, replay):
    start = time.perf_counter()
    match = vm.play(a, b, m, replay=str(replay))
    elapsed = time.perf_counter() - start
    assert match.rc == 0 and match.result, match
    logs = vm.unit_logs(replay)
    return elapsed, logs


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        m = vm.write_map(tmp / "m.map26", ["." * 16] * 16, [(1, 1, 0), (12, 12, 1)])
        idle = vm.write_bot(tmp / "idle", IDLE)
        t_idle, logs = min((timed(idle, idle, m, tmp / "r.replay26") for _ in range(3)), key=lambda x: x[0])
        turns_idle = sum(len(t) for t in logs)

        # The same builders, once for 50 rounds and once for 199 (before the
        # first collection of the bot interpreters): the difference is 149
        # rounds of idle turns and round ends.
        short = vm.write_bot(tmp / "short", SPAWNER.format(rounds=40, resign=49))
        t_short, slogs = min((timed(short, short, m, tmp / "r.replay26") for _ in range(3)), key=lambda x: x[0])
        turns_short = sum(len(t) for t in slogs)
        medium = vm.write_bot(tmp / "medium", SPAWNER.format(rounds=40, resign=198))
        t_medium, mlogs = min((timed(medium, medium, m, tmp / "r.replay26") for _ in range(3)), key=lambda x: x[0])
        turns_medium = sum(len(t) for t in mlogs)
        spawner = vm.write_bot(tmp / "spawner", SPAWNER.format(rounds=40, resign=-1))
        t_spawn, logs = timed(spawner, spawner, m, tmp / "r.replay26")
        turns_spawn = sum(len(t) for t in logs)
        ids = {log["id"] for t in logs for log in t}
        units_made = len(ids) - 2

        churn = vm.write_bot(tmp / "churn", CHURN)
        t_churn, clogs = timed(churn, idle, m, tmp / "r.replay26")
        preps = len({log["id"] for t in clogs for log in t}) - 2
        turns_churn = sum(len(t) for t in clogs)

        per_prep = (t_churn - t_idle) / preps
        per_turn = (t_medium - t_short) / (turns_medium - turns_short)
        print(f"idle match, 1000 rounds, 2 units: {t_idle:.3f} s, {turns_idle} unit turns")
        print(f"spawning match: {t_spawn:.3f} s, {turns_spawn} unit turns, {units_made} builders made")
        print(f"churn match: {t_churn:.3f} s, {preps} builders prepared and ended, {turns_churn} unit turns")
        print(f"engine time per unit preparation + ending (+ its one turn): {per_prep * 1e3:.2f} ms")
        print(f"engine time per idle unit turn, round end included: {per_turn * 1e6:.1f} us "
              f"({turns_medium - turns_short} turns in {t_medium - t_short:.3f} s)")
        print(f"whole idle match per unit turn (incl. round end, trial loads): {t_idle / turns_idle * 1e6:.1f} us")

        # Resident memory: team A's core logs (rss, units) every round.
        samples = []
        for turn in logs:
            for log in turn:
                if log["id"] == 1 and log["text"]:
                    rss, units = map(int, log["text"].split())
                    samples.append((rss, units))
        (r0, _), (r1, _) = samples[1], samples[45]
        # Both teams' builders live in the same process.
        live_total = sum(1 for i in ids if i > 2)
        print(f"resident memory: {r0} KiB with 2 unit interpreters, {r1} KiB with {live_total + 2}: "
              f"{(r1 - r0) / live_total:.0f} KiB per live unit interpreter")


if __name__ == "__main__":
    sys.exit(main())
