"""A Controller answers only the thread that created it: a call from another
thread is the internal fault, and releasing it there leaves the game
reference alone and reports an unraisable-exception warning."""

import unittest

import scenario

MAP = [
    "........",
    ".AA.....",
    ".AA.....",
    "........",
    ".....BB.",
    ".....BB.",
]

BOT_A = '''
import threading

class Player:
    def run(self, c):
        r = c.get_current_round()
        if r == 0:
            def call_from_thread():
                with catch("thread_call"):
                    c.get_id()
            t = threading.Thread(target=call_from_thread)
            t.start()
            t.join()
            probe("owner_call", c.get_id)
            # A thread takes the only lasting reference and drops it next round.
            self.release = threading.Event()
            box = [c]
            def hold_then_drop():
                self.release.wait()
                box.clear()
            self.holder = threading.Thread(target=hold_then_drop)
            self.holder.start()
        elif r == 1:
            self.release.set()
            self.holder.join()
            probe("still_running", c.get_hp)
        elif r == 2:
            c.resign()
'''


class OwnerThread(unittest.TestCase):
    def test_foreign_thread_call_and_release(self):
        m = scenario.play(BOT_A, scenario.IDLE_BOT, MAP)
        self.assertEqual(m.returncode, 0, m.stderr)
        p0 = m.probes(unit_id=1, round_=0)
        self.assertEqual(p0["thread_call"],
                         "!EngineFault: Controller was used on a thread other than the one that created it [base]")
        self.assertEqual(p0["owner_call"], "=1")
        self.assertEqual(m.probes(unit_id=1, round_=1)["still_running"], "=500")
        self.assertIn("Controller is being released on a thread other than the one that created it", m.stderr)
        self.assertEqual(m.result["win_condition"], "resigned")


if __name__ == "__main__":
    unittest.main()
