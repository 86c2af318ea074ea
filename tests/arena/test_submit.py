"""./velim submit against a small fake arena: the upload it sends, and how it reports each answer."""

import gzip
import http.server
import io
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
PYTHON = os.environ.get("VELIM_PYTHON") or sys.executable
TOKEN = "team-a-secret-token"
MAIN = "class Player:\n    def run(self, c):\n        pass\n"


class FakeArena(http.server.ThreadingHTTPServer):
    """Answers like the arena's API. `script` is what GET /api/v1/submissions/7 answers, one per poll (the last
    repeats); `upload` is the status and body POST answers; every request is recorded."""

    def __init__(self, upload, script, limits=None, read_upload=True):
        super().__init__(("127.0.0.1", 0), Handler)
        self.upload, self.script, self.requests = upload, list(script), []
        self.limits, self.read_upload = limits, read_upload

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        data = json.dumps(body).encode()
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def record(self, body=b""):
        self.server.requests.append({"method": self.command, "path": self.path, "headers": dict(self.headers),
                                     "body": body})

    def do_POST(self):
        if not self.server.read_upload:
            # Refuses at once, as a server does over its body limit, and closes unread.
            self.record()
            self.close_connection = True
            return self.answer(*self.server.upload)
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.record(body)
        if self.headers["Authorization"] != f"Bearer {TOKEN}":
            return self.answer(401, {"error": "unknown or revoked token"})
        status, answer = self.server.upload
        headers = [("Location", "http://127.0.0.2:1/elsewhere")] if status == 307 else []
        self.answer(status, answer, headers)

    def do_GET(self):
        self.record()
        if self.path == "/api/v1/limits":
            if self.server.limits is None:
                return self.answer(404, {"error": "not found"})
            return self.answer(200, self.server.limits)
        if self.headers["Authorization"] != f"Bearer {TOKEN}" or self.path != "/api/v1/submissions/7":
            return self.answer(404, {"error": "no such submission"})
        state = self.server.script.pop(0) if len(self.server.script) > 1 else self.server.script[0]
        self.answer(200, {"id": 7, "hash": "ab" * 32, "active": False, "created_at": "2026-01-01T00:00:00Z", **state})


PENDING = (201, {"id": 7, "hash": "ab" * 32, "status": "pending"})
FINALLY_MESSAGE = "main.py:4: `finally` blocks are not allowed"


def submit(*args, env=None):
    full = {k: v for k, v in os.environ.items() if k != "VELIM_ARENA_TOKEN"}
    full.update(env or {})
    return subprocess.run([PYTHON, os.path.join(SOURCE, "tools", "velim_cli", "main.py"), "submit", *args],
                          capture_output=True, text=True, env=full, timeout=120)


class Submit(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.bot = os.path.join(tmp.name, "bot")
        for rel, text in [("main.py", MAIN), ("lib/helper.py", "X = 1\n"), ("__pycache__/main.cpython-313.pyc", "x"),
                          (".git/config", "[core]\n"), ("lib/__pycache__/helper.cpython-313.pyc", "x"),
                          ("lib/stale.pyc", "x")]:
            os.makedirs(os.path.dirname(os.path.join(self.bot, rel)), exist_ok=True)
            with open(os.path.join(self.bot, rel), "w", encoding="utf-8") as f:
                f.write(text)
        os.symlink("/etc/passwd", os.path.join(self.bot, "passwd.py"))
        os.symlink("/etc", os.path.join(self.bot, "etc"))

    def arena(self, upload=PENDING, script=({"status": "valid", "message": ""},), **kw):
        server = FakeArena(upload, script, **kw)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server

    def test_upload_packs_the_bot_and_waits_for_its_validation(self):
        server = self.arena(script=[{"status": "validating", "message": ""}, {"status": "valid", "message": ""}])
        done = submit("--server", server.url, self.bot, env={"VELIM_ARENA_TOKEN": TOKEN})
        self.assertEqual(done.returncode, 0, done.stderr)
        limits, post = server.requests[:2]
        self.assertEqual((limits["path"], limits["headers"].get("Authorization")), ("/api/v1/limits", None),
                         "the limits are asked for without the token")
        self.assertEqual((post["method"], post["path"]), ("POST", "/api/v1/submissions"))
        self.assertEqual(post["headers"]["Authorization"], f"Bearer {TOKEN}")
        self.assertEqual(post["headers"]["X-Filename"], "bot.tar.gz")
        self.assertEqual(post["headers"]["Content-Type"], "application/octet-stream")
        with tarfile.open(fileobj=io.BytesIO(post["body"]), mode="r:gz") as tar:
            members = tar.getmembers()
            self.assertEqual([m.name for m in members], ["main.py", "lib/helper.py"])
            self.assertTrue(all(m.isreg() and m.mtime == 0 and m.uid == 0 for m in members))
            self.assertEqual(tar.extractfile("main.py").read().decode(), MAIN)
        self.assertEqual(gzip.decompress(post["body"]), gzip.decompress(submit_body_again(self, server)),
                         "packing is deterministic")
        self.assertEqual([r["path"] for r in server.requests[2:4]], ["/api/v1/submissions/7"] * 2)
        self.assertEqual(done.stdout.splitlines(), [
            f"submission 7 uploaded ({len(post['body'])} bytes, hash {'ab' * 32}): pending",
            "submission 7: validating",
            "submission 7: valid",
        ])
        self.assertIn("not packed (not a regular file): etc", done.stderr)
        self.assertIn("not packed (not a regular file): passwd.py", done.stderr)
        self.assertNotIn(TOKEN, done.stdout + done.stderr)

    def test_each_answer_of_the_arena_gives_its_exit_status_and_message(self):
        cases = [
            # name, upload answer, polls, extra arguments, exit status, stdout, stderr
            ("invalid with the engine's message", PENDING, [{"status": "invalid", "message": FINALLY_MESSAGE}], [], 1,
             f"submission 7: invalid: {FINALLY_MESSAGE}\n", ""),
            ("refused archive", (422, {"error": "the path \"../x\" contains '..'"}), [], [], 1,
             "", "velim: refused: the path \"../x\" contains '..'\n"),
            ("too large", (413, {"error": "the upload is larger than 5 MiB"}), [], [], 1,
             "", "velim: refused: the upload is larger than 5 MiB\n"),
            ("bad token", PENDING, [], ["--token", "wrong"], 2,
             "", "velim: the arena refused the token: unknown or revoked token\n"),
            ("no wait", PENDING, [{"status": "invalid", "message": "never asked"}], ["--no-wait"], 0,
             "pending\n", ""),
            ("still pending at the deadline", PENDING, [{"status": "pending", "message": ""}], ["--wait", "0"], 2,
             "", "velim: submission 7 is still pending after 0 s; see it on the arena's team page\n"),
            ("server error", (500, {"error": "database is locked"}), [], [], 2,
             "", "velim: the arena failed (HTTP 500): database is locked\n"),
            ("redirect", (307, {}), [], [], 2, "", "not followed"),
        ]
        for name, upload, polls, extra, status, out, err in cases:
            with self.subTest(name):
                server = self.arena(upload, polls or [{"status": "valid", "message": ""}])
                args = ["--server", server.url + "/", *(extra if "--token" in extra else ["--token", TOKEN, *extra])]
                done = submit(*args, self.bot)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertTrue(done.stdout.endswith(out), done.stdout)
                self.assertIn(err, done.stderr)
                if name in ("no wait", "redirect") or upload[0] != 201:
                    self.assertEqual([r["method"] for r in server.requests], ["GET", "POST"], "nothing is polled")

    def test_a_bot_over_the_limits_is_refused_before_it_is_sent_and_the_arena_is_heard_when_it_refuses(self):
        with open(os.path.join(self.bot, "weights.bin"), "wb") as f:
            f.write(os.urandom(6 * 1024 * 1024))
        cases = [
            # name, the arena's limits, exit status, message, whether the upload is sent
            ("the default limit", None, "the packed bot is 6.0 MiB; the arena takes uploads of at most 5 MiB", False),
            ("the arena's own limit", {"upload_bytes": 7 * 1024 * 1024, "unpacked_bytes": 4 * 1024 * 1024},
             "the bot's files hold 6.0 MiB; the arena takes at most 4 MiB unpacked", False),
            ("the arena refuses before reading", {"upload_bytes": 64 * 1024 * 1024, "unpacked_bytes": 64 * 1024 * 1024},
             "refused: the upload is larger than 5 MiB", True),
        ]
        for name, limits, message, sent in cases:
            with self.subTest(name):
                server = self.arena((413, {"error": "the upload is larger than 5 MiB"}), limits=limits,
                                    read_upload=False)
                done = submit("--server", server.url, "--token", TOKEN, self.bot)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                self.assertIn(message, done.stderr)
                self.assertNotIn("cannot reach", done.stderr)
                self.assertEqual([r["method"] for r in server.requests], ["GET", "POST"] if sent else ["GET"])

    def test_usage_errors_send_nothing(self):
        server = self.arena()
        closed = FakeArena(PENDING, [{}])
        closed_url = closed.url
        closed.server_close()
        cases = [
            ("no token", ["--server", server.url, self.bot], "velim: no token: give --token or set $VELIM_ARENA_TOKEN"),
            ("not a folder", ["--server", server.url, "--token", TOKEN, os.path.join(self.bot, "nope")],
             "not a folder"),
            ("no main.py", ["--server", server.url, "--token", TOKEN, os.path.join(self.bot, "lib")],
             "no main.py at the top of the bot's folder"),
            ("plain HTTP to another machine", ["--server", "http://192.0.2.1:8000", "--token", TOKEN, self.bot],
             "is plain HTTP to another machine"),
            ("not an HTTP address", ["--server", "file:///etc/passwd", "--token", TOKEN, self.bot],
             "--server must be an http:// or https:// address"),
            ("no server listening", ["--server", closed_url, "--token", TOKEN, self.bot], "cannot reach the arena at"),
        ]
        for name, args, err in cases:
            with self.subTest(name):
                done = submit(*args)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn(err, done.stderr)
        self.assertEqual(server.requests, [])


class Help(unittest.TestCase):
    def test_help_builds_nothing(self):
        with tempfile.TemporaryDirectory() as tmp:
            build = os.path.join(tmp, "build")
            env = dict(os.environ, VELIM_BUILD_DIR=build, VELIM_PYTHON=PYTHON)
            for command, shown in [("submit", "the arena's limits"), ("arena", "--turn-timeout MS")]:
                with self.subTest(command):
                    done = subprocess.run([os.path.join(SOURCE, "velim"), command, "--help"], capture_output=True,
                                          text=True, env=env, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn(shown, done.stdout)
                    self.assertFalse(os.path.exists(build), "no build was started")


def submit_body_again(test, server):
    """The body of a second upload of the same folder."""
    before = len(server.requests)
    done = submit("--server", server.url, "--token", TOKEN, "--no-wait", test.bot)
    test.assertEqual(done.returncode, 0, done.stderr)
    return next(r["body"] for r in server.requests[before:] if r["method"] == "POST")


if __name__ == "__main__":
    unittest.main()
