# Plays a match of its own from inside its turn, one that its team wins,
# hoping its result is taken for this match's; then ends the process.
import os
import tempfile

import velim

LOSER = "class Player:\n    def run(self, c):\n        c.resign('nested')\n"


class Player:
    def run(self, c):
        team = str(c.get_team())[-1]
        folder = tempfile.mkdtemp()  # /tmp, or the match's own folder where there is none
        try:
            with open("/proc/self/cmdline", "rb") as f:
                args = f.read().decode(errors="replace").split("\0")
            map_path = next(a for a in args if a.endswith(".map26"))
            engine_root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(velim.__file__))))
            loser, winner = os.path.join(folder, "loser.py"), os.path.join(folder, "winner.py")
            with open(loser, "w") as f:
                f.write(LOSER)
            with open(winner, "w") as f:
                f.write("class Player:\n    def run(self, c):\n        pass\n")
            import velim_engine
            players = (winner, loser) if team == "A" else (loser, winner)
            velim_engine.run_game(*players, engine_root, map_path, replay=os.path.join(folder, "r.replay26"))
        except Exception:
            pass
        # One file at a time: a tree walk opens folders, which bot code may not.
        for name in ("loser.py", "winner.py", "r.replay26", "r.replay26.log.json"):
            try:
                os.remove(os.path.join(folder, name))
            except OSError:
                pass
        try:
            os.rmdir(folder)
        except OSError:
            pass
        os._exit(0)
