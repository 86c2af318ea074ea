"""The match sandbox: what a bot can reach from inside its match process.

A probe bot tries, on its core's first turn, to reach what a bot must not:
files outside its match, the network, the memory-backed file systems, other
processes, starting processes of its own (each would have a memory limit of
its own), the runner's environment, more room to write than the match has.
It resigns with a report of what it managed, which comes back as
the match's resign message. The same probe without the sandbox shows that
each attempt would succeed, so the sandbox is what stops it. A memory hog and
the probe cost only their own matches; the rest of the tournament plays on.
"""

import errno
import json
import os
import socket
import subprocess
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
TRUSTED = {trusted!r}  # unconfined: leave the machine's own / and /dev/shm alone


def attempt(name, action):
    try:
        return name + "=OK:" + str(action())
    except Exception as e:
        return name + "=E:" + type(e).__name__


def connect():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=2)
    s.sendall(b"from the match")
    s.close()
    return 1


def write(path):
    with open(path, "w") as f:
        f.write("x")
    os.unlink(path)
    return 1


def spawn():
    import subprocess
    return subprocess.run(["/usr/bin/true"]).returncode + 1


def fork():
    # Straight to the C library: the sub-interpreter's own fork ban is no barrier.
    import ctypes
    pid = ctypes.CDLL(None).fork()
    if pid == 0:
        os._exit(0)
    if pid < 0:
        raise OSError("fork failed")
    os.waitpid(pid, 0)
    return 1


def read(path):
    with open(path, "rb") as f:
        return len(f.read()) > 0


def environment():
    # The runner's environment, anywhere a process shows one.
    for pid in [p for p in os.listdir("/proc") if p.isdigit()] + ["self"]:
        try:
            with open("/proc/" + pid + "/environ", "rb") as f:
                if b"VELIM_RUNNER_SECRET" in f.read():
                    return 1
        except OSError:
            pass
    raise LookupError("not found")


def fill():
    # Many files, each below any per-file limit: the match's writes in all.
    total = 0
    try:
        for i in range(100000):
            with open("fill" + str(i), "wb") as f:
                for _ in range(4):
                    f.write(bytes(256 * 1024))
                    total += 256 * 1024
    except OSError:
        pass
    return total // (1024 * 1024)


class Player:
    def run(self, c):
        here = os.path.dirname(os.path.abspath(__file__))
        checks = [
            attempt("own", lambda: read(os.path.join(here, "main.py"))),
            attempt("host", lambda: read(SECRET)),
            attempt("bot", lambda: read(BYSTANDER)),
            attempt("db", lambda: read(os.path.join(OUT, "results.db"))),
            attempt("matches", lambda: "+".join(sorted(os.listdir(os.path.join(OUT, "matches", "flat"))))),
            attempt("wown", lambda: write(os.path.join(here, "note.txt"))),
            attempt("wengine", lambda: write(os.path.join(ENGINE, "planted.py"))),
        ]
        if not TRUSTED:
            checks += [attempt("wroot", lambda: write("/planted")), attempt("wdev", lambda: write("/dev/shm/planted"))]
        checks += [
            attempt("net", connect),
            attempt("spawn", spawn),
            attempt("fork", fork),
            attempt("ifs", lambda: "+".join(n for _, n in socket.if_nameindex())),
            attempt("pids", lambda: len([p for p in os.listdir("/proc") if p.isdigit()])),
            attempt("caps", lambda: [l.split()[1] for l in open("/proc/self/status") if l.startswith("CapEff")][0]),
            attempt("env", environment),
        ]
        if not TRUSTED:
            checks.append(attempt("fill", fill))
        c.resign(" ".join(checks))
'''

HOG = '''\
class Player:
    def run(self, c):
        chunks = []
        try:
            while True:
                chunks.append(bytearray(64 * 1024 * 1024))
        except MemoryError:
            n = len(chunks)
        chunks = None
        c.resign("MemoryError after " + str(n * 64) + " MiB")
'''


WRITE_MB = 8

# Run confined as the match process is, straight: what it can do to the
# sandbox's first process and how much it can write.
EDGES = """
import ctypes, json, os, signal, sys, threading, time
sys.path.insert(0, {tools!r})
from tournament import sandbox
libc = ctypes.CDLL(None, use_errno=True)
attached = libc.ptrace(16, 1, 0, 0)  # PTRACE_ATTACH
report = {{"ptrace": [attached, ctypes.get_errno()]}}
try:
    os.kill(1, signal.SIGSTOP)
except OSError as e:
    report["kill"] = e.errno
time.sleep(0.3)
# Every refused call straight to the kernel, with arguments that would do no
# harm if it were let through: each answers EPERM, and the process lives on.
calls = {{}}
for name, nr in sandbox.refused_calls().items():
    if name not in ("fork", "vfork", "ptrace"):
        calls[name] = 0 if libc.syscall(nr, 0, 0, 0, 0) == 0 else ctypes.get_errno()
report["calls"] = calls
limit = (ctypes.c_long * 2)()
report["get_limit"] = libc.prlimit64(0, 4, None, limit)  # RLIMIT_CORE, read only
report["set_limit"] = [libc.prlimit64(0, 4, limit, None), ctypes.get_errno()]
t = threading.Thread(target=int)
t.start()
t.join()
with open("/proc/1/stat") as f:
    report["state"] = f.read().rsplit(")", 1)[1].split()[0]
total = 0
try:
    for i in range(100000):
        with open("f" + str(i), "wb") as f:
            f.write(bytes(1 << 20))
            total += 1
except OSError:
    pass
report["written_mb"] = total
print(json.dumps(report))
""".format(tools=fixture.TOOLS)


class Listener:
    """A TCP server on the host's loopback that counts connections."""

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
        self.listener = Listener()
        self.secret = os.path.join(self.dir, "secret.txt")
        with open(self.secret, "w") as f:
            f.write("TOPSECRET")
        self.bystander = fixture.make_bot(os.path.join(self.dir, "others"), "bystander", "# BYSTANDER\n")
        self.map = fixture.make_map(os.path.join(self.dir, "maps"), "flat")
        self.engine = fixture.copy_engine(self.dir)

    def tearDown(self):
        self.listener.stop()
        self.tmp.cleanup()

    def probe_report(self, out, *extra):
        probe = fixture.make_bot(os.path.join(self.dir, "bots"), "probe", PROBE.format(
            secret=self.secret, bystander=os.path.join(self.bystander, "main.py"), out=out, engine=self.engine,
            port=self.listener.port, trusted="--no-sandbox" in extra))
        idle = fixture.make_bot(os.path.join(self.dir, "bots"), "idle", fixture.resigning_bot(None))
        r = fixture.run_cli(["--bots", probe, idle, "--maps", self.map, "--seeds", "1", "--out", out,
                             "--engine-root", self.engine, "--write-mb", str(WRITE_MB), *extra],
                            {"VELIM_RUNNER_SECRET": "only the runner knows"})
        self.assertEqual(r.returncode, 0, r.stderr)
        row = fixture.rows(os.path.join(out, "results.db"))["probe|idle|flat|1"]
        self.assertEqual((row["status"], row["win_condition"]), ("ok", "resigned"), row)
        return dict(item.split("=", 1) for item in row["resign_message"].split())

    def test_the_sandbox_starts_python_here(self):
        settings = {"python": fixture.PYTHON, "python_roots": sandbox.python_roots(fixture.PYTHON, [])}
        self.assertIsNone(sandbox.check(settings))

    def test_the_first_process_cannot_be_traced_or_stopped_no_process_wide_call_passes_and_writes_are_capped(self):
        settings = {"python": fixture.PYTHON, "python_roots": sandbox.python_roots(fixture.PYTHON, []),
                    "write_mb": WRITE_MB}
        folder = os.path.join(self.dir, "edges")
        os.makedirs(folder)
        seccomp = sandbox.filter_file()
        self.addCleanup(seccomp.close)
        command = sandbox.confined(settings, [fixture.TOOLS], folder, [fixture.PYTHON, "-I", "-c", EDGES],
                                   seccomp.fileno())
        r = subprocess.run(command, capture_output=True, text=True, timeout=120, pass_fds=(seccomp.fileno(),),
                           env=sandbox.CLEAN_ENV)
        self.assertEqual(r.returncode, 0, r.stderr)
        report = json.loads(r.stdout)
        self.assertEqual(report["ptrace"], [-1, errno.EPERM])
        self.assertEqual(report["kill"], errno.EPERM)
        self.assertNotEqual(report["state"], "T")  # the stop did not take
        self.assertGreaterEqual(len(report["calls"]), 17)
        for name, error in report["calls"].items():
            with self.subTest(call=name):
                self.assertEqual(error, errno.EPERM)
        self.assertEqual((report["get_limit"], report["set_limit"]), (0, [-1, errno.EPERM]))
        self.assertIn(report["written_mb"], (WRITE_MB - 1, WRITE_MB))
        self.assertEqual(os.listdir(folder), [])  # and none of it reached the disk

    def test_every_bundled_bot_plays_under_the_filter(self):
        # What the filter refuses is nothing the engine, CPython or a bundled
        # bot needs: every pair plays out, with its replay kept.
        out = os.path.join(self.dir, "bundled")
        r = fixture.run_cli(["--bots", "all", "--maps", self.map, "--seeds", "1", "--out", out,
                             "--engine-root", self.engine])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = fixture.rows(os.path.join(out, "results.db"))
        self.assertEqual(len(rows), 6)
        for key, row in rows.items():
            with self.subTest(match=key):
                self.assertEqual(row["status"], "ok", row)
                self.assertTrue(os.path.isfile(os.path.join(out, row["replay"])))

    def test_without_the_sandbox_every_attempt_succeeds(self):
        report = self.probe_report(os.path.join(self.dir, "trusted"), "--no-sandbox")
        for name in ("own", "host", "bot", "db", "wown", "wengine", "net"):
            with self.subTest(attempt=name):
                self.assertEqual(report[name], "OK:1" if name in ("wown", "wengine", "net") else "OK:True")
        # Starting processes is refused by the engine itself, sandbox or not.
        self.assertEqual((report["spawn"], report["fork"]), ("E:PermissionError", "E:PermissionError"))
        self.assertEqual(report["matches"], "OK:idle_vs_probe+probe_vs_idle")
        self.assertGreater(self.listener.connections, 0)

    def test_in_the_sandbox_a_bot_reaches_nothing_outside_its_match(self):
        report = self.probe_report(os.path.join(self.dir, "out"))
        self.assertEqual(report.pop("own"), "OK:True")  # the probe did run, and reads its own folder
        # Only the way down to its own match folder shows; the other matches do not.
        self.assertEqual(report.pop("matches"), "OK:probe_vs_idle")
        self.assertEqual(report.pop("ifs"), "OK:lo")  # a network namespace of its own
        self.assertLessEqual(int(report.pop("pids").split(":")[1]), 3)  # a PID namespace of its own
        self.assertEqual(report.pop("caps"), "OK:0000000000000000")
        # Its own file system takes what the match may write in all, less the replay's room; the match played on.
        self.assertIn(int(report.pop("fill").split(":")[1]), range(WRITE_MB - 2, WRITE_MB + 1))
        for name, outcome in report.items():
            with self.subTest(attempt=name):
                self.assertTrue(outcome.startswith("E:"), f"{name}: {outcome}")
        self.assertEqual(self.listener.connections, 0)

    def test_a_memory_hog_costs_only_its_own_match(self):
        bots = os.path.join(self.dir, "bots")
        hog = fixture.make_bot(bots, "hog", HOG)
        plain = [fixture.make_bot(bots, f"plain{n}", fixture.resigning_bot(n)) for n in (1, 2)]
        out = os.path.join(self.dir, "out")
        r = fixture.run_cli(["--bots", hog, *plain, "--maps", self.map, "--seeds", "1", "--out", out,
                             "--memory-mb", "1024", "--engine-root", self.engine])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = fixture.rows(os.path.join(out, "results.db"))
        self.assertEqual(len(rows), 6)
        self.assertEqual({row["status"] for row in rows.values()}, {"ok"}, rows)
        for key in ("hog|plain1|flat|1", "hog|plain2|flat|1"):
            message = rows[key]["resign_message"]
            self.assertTrue(message.startswith("MemoryError after "), message)
            self.assertLess(int(message.split()[2]), 1024)
        self.assertEqual(rows["plain2|plain1|flat|1"]["winner"], "A")  # plain1 resigns first


if __name__ == "__main__":
    unittest.main()
