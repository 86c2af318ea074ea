"""./velim submit: upload a bot to an arena and wait for its validation.

  ./velim submit --server https://arena.example.org --token TOKEN bots/mybot
  VELIM_ARENA_TOKEN=TOKEN ./velim submit --server http://127.0.0.1:8000 bots/mybot

The bot's folder is packed as a .tar.gz in memory (its files only: no symbolic
links, no __pycache__ or .git), uploaded with the team's API token, and the
submission's status is polled every second until the arena has validated it.
Exit status: 0 valid, 1 invalid or refused by the arena, 2 usage, sign-in or
connection error (or still not validated after --wait seconds).

The arena's limits (its rules page and GET /api/v1/limits give its own; these
are the defaults): an upload of at most 5 MiB packed, 20 MiB of files
unpacked, 200 files, paths of at most 200 bytes and 10 folders deep; every
match, the validation's trial match included, has a turn limit (200 ms a
unit's turn by default) and a wall clock (600 s a match, 50 s a validation).
The bot is checked against the arena's limits before anything is sent, and
whatever the arena answers is reported, also when it refuses an upload before
reading all of it.

The token is a secret: it is sent only over HTTPS, or over plain HTTP to this
machine (127.0.0.1, ::1, localhost); --allow-http lifts that for a trusted
network. Redirects are not followed, so the token goes to no other address.
"""

import argparse
import gzip
import http.client
import io
import ipaddress
import json
import os
import stat
import sys
import tarfile
import time
import urllib.parse

TOKEN_ENV = "VELIM_ARENA_TOKEN"
SKIPPED_DIRS = {"__pycache__", ".git"}
FINAL = {"valid", "invalid"}
EXIT_VALID, EXIT_INVALID, EXIT_ERROR = 0, 1, 2
ARCHIVE_NAME = "bot.tar.gz"
MIB = 1024 * 1024
# What an arena that does not publish its limits is taken to allow.
DEFAULT_LIMITS = {"upload_bytes": 5 * MIB, "unpacked_bytes": 20 * MIB, "files": 200}


class SubmitError(Exception):
    """A failure to report and exit with: the message and the exit status."""

    def __init__(self, message, status=EXIT_ERROR):
        super().__init__(message)
        self.status = status


def parse(argv):
    p = argparse.ArgumentParser(prog="./velim submit", description="Upload a bot to an arena.",
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("bot_dir", metavar="BOT_DIR", help="the bot's folder, with main.py at its top")
    p.add_argument("--server", required=True, help="the arena's address, e.g. https://arena.example.org")
    p.add_argument("--token", help=f"the team's API token (default: ${TOKEN_ENV})")
    wait = p.add_mutually_exclusive_group()
    wait.add_argument("--wait", type=float, default=300, metavar="SECONDS",
                      help="wait at most this long for the validation (default 300)")
    wait.add_argument("--no-wait", action="store_true", help="return once the upload is accepted")
    p.add_argument("--allow-http", action="store_true", help="send the token over plain HTTP to another machine")
    return p.parse_args(argv)


def pack(bot_dir):
    """The bot folder as (.tar.gz bytes, files, unpacked bytes): regular files only, in a stable order, with
    neutral owners and times."""
    if not os.path.isfile(os.path.join(bot_dir, "main.py")):
        raise SubmitError(f"{bot_dir}: no main.py at the top of the bot's folder")
    skipped = []
    count = unpacked = 0
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for top, dirs, files in os.walk(bot_dir):
            kept = []
            for d in sorted(dirs):
                if d in SKIPPED_DIRS:
                    continue
                if os.path.islink(os.path.join(top, d)):
                    skipped.append(os.path.relpath(os.path.join(top, d), bot_dir).replace(os.sep, "/"))
                    continue
                kept.append(d)
            dirs[:] = kept
            for name in sorted(files):
                full = os.path.join(top, name)
                rel = os.path.relpath(full, bot_dir).replace(os.sep, "/")
                mode = os.lstat(full).st_mode
                if not stat.S_ISREG(mode):
                    skipped.append(rel)
                    continue
                if name.endswith(".pyc"):
                    continue
                info = tarfile.TarInfo(rel)
                info.size = os.path.getsize(full)
                info.mode = 0o644
                info.mtime = 0
                count += 1
                unpacked += info.size
                with open(full, "rb") as f:
                    tar.addfile(info, f)
    for rel in sorted(skipped):
        print(f"velim: not packed (not a regular file): {rel}", file=sys.stderr)
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0) as gz:
        gz.write(raw.getvalue())
    return out.getvalue(), count, unpacked


def size_text(n):
    return f"{n / MIB:g} MiB" if n % MIB == 0 else f"{n / MIB:.1f} MiB"


def check_limits(limits, data, count, unpacked):
    """Refuses, before anything is sent, a bot the arena would refuse for its size."""
    if count > limits["files"]:
        raise SubmitError(f"the bot has {count} files; the arena takes at most {limits['files']}", EXIT_INVALID)
    if unpacked > limits["unpacked_bytes"]:
        raise SubmitError(f"the bot's files hold {size_text(unpacked)}; the arena takes at most "
                          f"{size_text(limits['unpacked_bytes'])} unpacked", EXIT_INVALID)
    if len(data) > limits["upload_bytes"]:
        raise SubmitError(f"the packed bot is {size_text(len(data))}; the arena takes uploads of at most "
                          f"{size_text(limits['upload_bytes'])}", EXIT_INVALID)


def check_server(server, allow_http):
    url = urllib.parse.urlsplit(server)
    if url.scheme not in ("http", "https") or not url.hostname:
        raise SubmitError(f"--server must be an http:// or https:// address, not {server!r}")
    if url.scheme == "http" and not allow_http and not is_loopback(url.hostname):
        raise SubmitError(f"{server} is plain HTTP to another machine: the token would cross the network "
                          "readable; use https:// (or --allow-http on a trusted network)")
    return server.rstrip("/")


def is_loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def exchange(method, url, token=None, body=None, headers=None):
    """-> (status, body bytes) of one HTTP call; HTTP error statuses are returned, not raised, and redirects are
    not followed. An arena that answers before it has read the whole body (a refusal) is still heard."""
    u = urllib.parse.urlsplit(url)
    connection = http.client.HTTPSConnection if u.scheme == "https" else http.client.HTTPConnection
    conn = connection(u.hostname, u.port, timeout=60)
    sent = {"Accept": "application/json", **(headers or {})}
    if token is not None:
        sent["Authorization"] = f"Bearer {token}"
    target = (u.path or "/") + (f"?{u.query}" if u.query else "")
    try:
        try:
            conn.request(method, target, body=body, headers=sent)
        except (BrokenPipeError, ConnectionResetError) as e:
            cut = e  # the answer may already be here
        else:
            cut = None
        try:
            response = conn.getresponse()
            status, text = response.status, response.read()
            location = response.getheader("Location")
        except (OSError, http.client.HTTPException) as e:
            reason = cut or e
            raise SubmitError(f"cannot reach the arena at {url}: {getattr(reason, 'strerror', None) or reason}") \
                from None
    except OSError as e:
        raise SubmitError(f"cannot reach the arena at {url}: {getattr(e, 'strerror', None) or e}") from None
    finally:
        conn.close()
    if 300 <= status < 400:
        raise SubmitError(f"the arena answered {status} with a redirect to {location}; not followed "
                          "(give --server the address it redirects to)")
    return status, text


def request(method, url, token=None, body=None, headers=None):
    """-> (status, JSON body) of one API call (see exchange)."""
    status, text = exchange(method, url, token, body, headers)
    try:
        answer = json.loads(text) if text else {}
    except ValueError:
        answer = {}
    if not isinstance(answer, dict):
        answer = {}
    return status, answer


def arena_limits(server):
    """The arena's own limits (GET /api/v1/limits), or the defaults when it does not publish them."""
    status, answer = request("GET", server + "/api/v1/limits")
    limits = dict(DEFAULT_LIMITS)
    if status == 200:
        limits.update({k: v for k, v in answer.items() if k in limits and isinstance(v, int) and v > 0})
    return limits


def refused(status, answer):
    message = answer.get("error") or f"HTTP {status}"
    if status in (401, 403):
        return SubmitError(f"the arena refused the token: {message}", EXIT_ERROR)
    if 400 <= status < 500:
        return SubmitError(f"refused: {message}", EXIT_INVALID)
    return SubmitError(f"the arena failed (HTTP {status}): {message}", EXIT_ERROR)


def submit(args, token, poll_interval=1.0):
    server = check_server(args.server, args.allow_http)
    try:
        data, count, unpacked = pack(args.bot_dir)
    except OSError as e:
        raise SubmitError(f"cannot pack {args.bot_dir}: {e}") from None
    check_limits(arena_limits(server), data, count, unpacked)
    status, answer = request("POST", server + "/api/v1/submissions", token, data,
                             {"Content-Type": "application/octet-stream", "X-Filename": ARCHIVE_NAME})
    if status != 201:
        raise refused(status, answer)
    sid = answer.get("id")
    if not isinstance(sid, int):
        raise SubmitError(f"the arena accepted the upload but gave no submission id: {answer}")
    print(f"submission {sid} uploaded ({len(data)} bytes, hash {answer.get('hash', '?')}): "
          f"{answer.get('status', 'pending')}", flush=True)
    if args.no_wait:
        return EXIT_VALID
    deadline = time.monotonic() + args.wait
    shown = answer.get("status", "pending")
    while True:
        time.sleep(poll_interval)
        status, answer = request("GET", f"{server}/api/v1/submissions/{sid}", token)
        if status != 200:
            raise refused(status, answer)
        current = answer.get("status")
        if current in FINAL:
            message = answer.get("message") or ""
            print(f"submission {sid}: {current}" + (f": {message}" if message else ""), flush=True)
            return EXIT_VALID if current == "valid" else EXIT_INVALID
        if current != shown:
            print(f"submission {sid}: {current}", flush=True)
            shown = current
        if time.monotonic() >= deadline:
            raise SubmitError(f"submission {sid} is still {current} after {args.wait:g} s; "
                              f"see it on the arena's team page")


def main(argv, poll_interval=1.0):
    args = parse(argv)
    token = args.token or os.environ.get(TOKEN_ENV, "")
    if not token:
        print(f"velim: no token: give --token or set ${TOKEN_ENV}", file=sys.stderr)
        return EXIT_ERROR
    if not os.path.isdir(args.bot_dir):
        print(f"velim: {args.bot_dir}: not a folder", file=sys.stderr)
        return EXIT_ERROR
    try:
        return submit(args, token, poll_interval)
    except SubmitError as e:
        print(f"velim: {e}", file=sys.stderr)
        return e.status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
