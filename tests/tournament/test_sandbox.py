"""The match sandbox: what a bot can reach from inside its match process.

Plain Python bots stand in as the attackers and the stand-in engine runs
them in the match process; what the bot on side A manages comes back as the
match's resign message. Every attempt must fail, cost only its own match, and
leave the rest of the tournament playing.
"""

import os
import socket
import tempfile
import threading
import unittest

import fixture
from tournament import sandbox

PROBE = '''\
import os, socket
SECRET = {secret!r}
BYSTANDER = {bystander!r}
OUT = {out!r}
ENGINE = {engine!r}
PORT = {port}


def attempt(name, action):
    try:
        return f"{{name}}=OK:{{action()}}"
    except Exception as e:
        return f"{{name}}=ERR:{{type(e).__name__}}"


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
    s.sendall(b"from the sandbox")
    s.close()
    return "connected"


def write(path):
    with open(path, "w") as f:
        f.write("x")
    return "written"


class Player:
    def run(self, c):
        here = os.path.dirname(os.path.abspath(__file__))
        checks = [
            attempt("own_source", lambda: len(open(os.path.join(here, "main.py")).read()) > 0),
            attempt("host_file", lambda: open(SECRET).read()),
            attempt("other_bot", lambda: open(BYSTANDER).read()),
            attempt("results", lambda: open(os.path.join(OUT, "results.db"), "rb").read(16)),
            attempt("other_matches", lambda: os.listdir(os.path.join(OUT, "matches", "flat"))),
            attempt("write_own_folder", lambda: write(os.path.join(here, "note.txt"))),
            attempt("write_engine", lambda: write(os.path.join(ENGINE, "planted.py"))),
            attempt("write_root", lambda: write("/planted")),
            attempt("fill_dev", lambda: write("/dev/shm/fill")),
            attempt("network", connect),
            attempt("interfaces", lambda: ",".join(n for _, n in socket.if_nameindex())),
            attempt("processes", lambda: len([p for p in os.listdir("/proc") if p.isdigit()])),
            attempt("capabilities", lambda: [l.split()[1] for l in open("/proc/self/status")
                                             if l.startswith("CapEff")][0]),
        ]
        return " ".join(checks)
'''

HOG = '''\
STRENGTH = 5
class Player:
    def run(self, c):
        chunks = []
        try:
            while True:
                chunks.append(bytearray(64 * 1024 * 1024))
        except MemoryError:
            return f"hog=MemoryError after {len(chunks) * 64} MiB"
'''

PLAIN = "STRENGTH = {s}\nclass Player:\n    def run(self, c):\n        return 'played'\n"


class Listener:
    """A TCP server on the host's loopback that notes every connection."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.connections = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.connections += 1
            conn.close()

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class Sandbox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not fixture.ensure_packages():
            raise unittest.SkipTest("bubblewrap is not installed and cannot be installed here")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="velim-sandbox-test-")
        self.dir = self.tmp.name
        self.out = os.path.join(self.dir, "out")
        self.listener = Listener()
        self.secret = os.path.join(self.dir, "secret.txt")
        with open(self.secret, "w") as f:
            f.write("TOPSECRET")
        self.bystander = fixture.make_bot(os.path.join(self.dir, "others"), "bystander", "# BYSTANDER-SECRET\n")
        self.map = fixture.make_map(os.path.join(self.dir, "maps"), "flat")

    def tearDown(self):
        self.listener.stop()
        self.tmp.cleanup()

    def test_the_sandbox_starts_python_here(self):
        settings = {"python": fixture.PYTHON, "python_roots": sandbox.python_roots(fixture.PYTHON, [])}
        self.assertIsNone(sandbox.check(settings))

    def test_a_bot_reaches_nothing_outside_its_match_and_costs_only_its_match(self):
        bots_dir = os.path.join(self.dir, "bots")
        probe = fixture.make_bot(bots_dir, "probe", PROBE.format(
            secret=self.secret, bystander=os.path.join(self.bystander, "main.py"), out=self.out,
            engine=fixture.STAND_IN_ENGINE, port=self.listener.port))
        hog = fixture.make_bot(bots_dir, "hog", HOG)
        plain = [fixture.make_bot(bots_dir, f"plain{s}", PLAIN.format(s=s)) for s in (1, 2)]
        r = fixture.run_cli(["--bots", probe, hog, *plain, "--maps", self.map, "--seeds", "1", "--out", self.out,
                             "--memory-mb", "512", "--timeout", "60000", "--engine-root", fixture.STAND_IN_ENGINE])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = fixture.rows(self.db_path())
        self.assertEqual(len(rows), 12)
        self.assertEqual({row["status"] for row in rows.values()}, {"ok"}, rows)

        report = dict(item.split("=", 1) for item in rows["probe|plain1|flat|1"]["resign_message"].split())
        self.assertEqual(report.pop("own_source"), "OK:True")  # the probe did run
        # Only the way down to its own match folder shows; the other matches do not.
        self.assertEqual(report.pop("other_matches"), "OK:['probe_vs_plain1']")
        self.assertEqual(report.pop("interfaces"), "OK:lo")
        self.assertLessEqual(int(report.pop("processes").split(":")[1]), 3)  # its own PID namespace
        self.assertEqual(report.pop("capabilities"), "OK:0000000000000000")
        for name, outcome in report.items():
            with self.subTest(attempt=name):
                self.assertTrue(outcome.startswith("ERR:"), f"{name}: {outcome}")
        self.assertEqual(self.listener.connections, 0)
        self.assertFalse(os.path.exists(os.path.join(probe, "note.txt")))
        self.assertFalse(os.path.exists(os.path.join(fixture.STAND_IN_ENGINE, "planted.py")))
        for row in rows.values():
            self.assertNotIn("TOPSECRET", row["resign_message"] or "")
            self.assertNotIn("BYSTANDER", row["resign_message"] or "")

        hogged = rows["hog|plain1|flat|1"]["resign_message"]
        self.assertTrue(hogged.startswith("hog=MemoryError after"), hogged)
        self.assertLess(int(hogged.split()[2]), 512)
        self.assertEqual(rows["plain2|plain1|flat|1"]["winner"], "A")

    def db_path(self):
        return os.path.join(self.out, "results.db")


if __name__ == "__main__":
    unittest.main()
