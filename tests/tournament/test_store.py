"""The results database when its disk is full: one line that names the file and
SQLite's reason, the rows recorded before kept; and a tournament that fills its
--out folder stops with one line and is resumed by the same command."""

import os
import shutil
import subprocess
import tempfile
import unittest

import fixture

from tournament import store as store_mod  # noqa: E402  (fixture puts tools/ on the path)


def row(key):
    return {"key": key, "bot_a": "a", "bot_b": "b", "map": "m", "seed": 1, "status": "ok", "winner": "A",
            "stderr_tail": "x" * 3000}


class FullDatabase(unittest.TestCase):
    def test_a_failed_commit_raises_one_error_that_names_the_file_and_keeps_what_was_recorded(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "results.db")
            with store_mod.Store(path) as s:
                self.assertTrue(s.record(row("first")))
                # SQLite's own limit on the file's size fails a write as a full disk does.
                pages = s.conn.execute("PRAGMA page_count").fetchone()[0]
                s.conn.execute(f"PRAGMA max_page_count={pages}")
                with self.assertRaises(store_mod.StoreError) as caught:
                    for n in range(50):
                        s.record(row(f"more{n}"))
                error = caught.exception
                self.assertEqual(str(error), f"{path} could not be written: database or disk is full")
                self.assertIsNone(error.__cause__)
                self.assertTrue(error.__suppress_context__)
                self.assertFalse(s.conn.in_transaction)
                kept = [r["key"] for r in s.rows()]
            self.assertEqual(kept[0], "first")
            with store_mod.Store(path) as s:  # the database is whole and writable again
                self.assertEqual([r["key"] for r in s.rows()], kept)
                self.assertTrue(s.record(row("after")))


def _can_mount_tmpfs():
    if not shutil.which("unshare"):
        return False
    probe = subprocess.run(["unshare", "--mount", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"],
                           capture_output=True)
    return probe.returncode == 0


# Runs in a mount namespace of its own: OUT is a small tmpfs there, gone with it.
FULL_THEN_ROOM = """\
set -u
mount -t tmpfs -o size=160k tmpfs "$OUT"
"$@" >"$LOGS/first.out" 2>"$LOGS/first.err"
echo $? >"$LOGS/first.rc"
mount -o remount,size=64m "$OUT"
"$@" >"$LOGS/second.out" 2>"$LOGS/second.err"
echo $? >"$LOGS/second.rc"
"""


@unittest.skipUnless(_can_mount_tmpfs(), "needs unshare and tmpfs mounts (root)")
class FullDisk(unittest.TestCase):
    def test_the_tournament_stops_with_one_line_and_resumes_when_there_is_room(self):
        with tempfile.TemporaryDirectory(prefix="velim-full-disk-") as d:
            bots = [fixture.make_bot(os.path.join(d, "bots"), "strong", fixture.resigning_bot(None)),
                    fixture.make_bot(os.path.join(d, "bots"), "weak", fixture.resigning_bot(0))]
            game_map = fixture.make_map(os.path.join(d, "maps"), "flat")
            out, logs = os.path.join(d, "out"), os.path.join(d, "logs")
            os.makedirs(out)
            os.makedirs(logs)
            command = fixture.cli_command(["--bots", *bots, "--maps", game_map, "--seeds", *map(str, range(1, 31)),
                                           "--out", out, "--no-sandbox", "--jobs", "8"])
            subprocess.run(["unshare", "--mount", "sh", "-c", FULL_THEN_ROOM, "sh", *command],
                           env=fixture.cli_env({"OUT": out, "LOGS": logs}), stdin=subprocess.DEVNULL, timeout=600,
                           check=True)

            def read(name):
                with open(os.path.join(logs, name), encoding="utf-8") as f:
                    return f.read()

            self.assertEqual(read("first.rc").strip(), "1", read("first.err"))
            err = read("first.err")
            self.assertNotIn("Traceback", err)
            said = [line for line in err.splitlines() if line.startswith("velim tournament:")]
            self.assertEqual(len(said), 1, err)
            self.assertRegex(said[0], r"^velim tournament: stopped: .*(No space left on device|database or disk "
                                      r"is full); the matches recorded so far are kept, run the same command again "
                                      r"to resume$")
            self.assertIn(out, said[0])
            self.assertEqual(read("second.rc").strip(), "0", read("second.err"))
            self.assertIn("60 matches recorded", read("second.out"))


if __name__ == "__main__":
    unittest.main()
