"""./velim verify MATCH_URL: play an arena match again in the sandbox and say whether its replay is byte-identical.

  ./velim verify https://arena.example.org/matches/12 [--token TOKEN] [--replay FILE]
  ./velim verify --replay FILE --a BOT_DIR --b BOT_DIR --map MAP --seed N [--turn-timeout MS]

With a match's address, the arena's record of the match says what reproduces
it: the engine's version, its turn limit, the map and the two submissions by
their hashes, the seed and the whole replay's sha256. The map and both
submissions are downloaded (a submission by its team's token, or by anyone
once the organisers publish the sources), each checked against its hash, and
the match is played again here, in the same sandbox the arena uses; the
replay it writes must have the recorded sha256 (and, with --replay, equal that
file byte for byte). Without an address, the two bots, the map and the seed
are given, and the replay played again must equal FILE.

Exit status: 0 byte-identical, 1 different (or a download that does not match
its hash), 2 usage, connection or download error.
"""

import argparse
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse

from velim_cli import paths
from velim_cli.submit import TOKEN_ENV, SubmitError, check_server, exchange

EXIT_SAME, EXIT_DIFFERENT, EXIT_ERROR = 0, 1, 2
MATCH_TIMEOUT_MS = 600_000
ENGINE_PARTS = ("src", "engine", "cmake", "CMakeLists.txt", "tools/tournament")


class VerifyError(Exception):
    def __init__(self, message, status=EXIT_ERROR):
        super().__init__(message)
        self.status = status


def parse(argv):
    p = argparse.ArgumentParser(prog="./velim verify", description="Play a match again and check its replay.",
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("match_url", nargs="?", metavar="MATCH_URL", help="the match's page on an arena")
    p.add_argument("--token", help=f"an API token of the arena (default: ${TOKEN_ENV}); for a team's own submission")
    p.add_argument("--replay", metavar="FILE", help="a replay to compare byte for byte")
    p.add_argument("--a", metavar="BOT_DIR", help="team A's bot (without MATCH_URL)")
    p.add_argument("--b", metavar="BOT_DIR", help="team B's bot (without MATCH_URL)")
    p.add_argument("--map", metavar="MAP", help="the map file (without MATCH_URL)")
    p.add_argument("--seed", type=int, default=1, help="the match's seed (without MATCH_URL; default 1)")
    p.add_argument("--turn-timeout", type=int, default=200, metavar="MS",
                   help="the turn limit it was played with (without MATCH_URL; default 200, the arena's)")
    p.add_argument("--allow-http", action="store_true", help="send the token over plain HTTP to another machine")
    args = p.parse_args(argv)
    if args.match_url is None and not (args.replay and args.a and args.b and args.map):
        p.error("give MATCH_URL, or --replay FILE with --a, --b and --map")
    return args


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def engine_version(root=paths.ROOT):
    """This checkout's engine, as the arena names it: its commit, "+modified" when the engine's parts differ."""
    def git(*args):
        return subprocess.run(["git", "-C", root, *args], capture_output=True, text=True, timeout=10)
    try:
        head = git("rev-parse", "HEAD")
        changed = git("status", "--porcelain", "--", *ENGINE_PARTS)
    except (OSError, subprocess.TimeoutExpired):
        return "unknown"
    if head.returncode != 0:
        return "unknown"
    return head.stdout.strip() + ("+modified" if changed.returncode == 0 and changed.stdout.strip() else "")


def content_hash(folder):
    """A submission's hash, as the arena computes it: sha256 over the sorted "<sha256 of file> <path>" lines."""
    entries = []
    for top, _dirs, files in os.walk(folder):
        for name in files:
            full = os.path.join(top, name)
            rel = os.path.relpath(full, folder).replace(os.sep, "/")
            with open(full, "rb") as f:
                entries.append((rel.encode(), f"{sha256(f.read())} {rel}\n"))
    return sha256("".join(line for _, line in sorted(entries)).encode())


def unpack(data, dest):
    """A downloaded submission archive into dest: plain files and folders only, nothing outside dest."""
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
            for member in tar.getmembers():
                if not (member.isreg() or member.isdir()):
                    raise VerifyError(f"the submission archive holds {member.name!r}, not a plain file")
            tar.extractall(dest, filter="data")
    except (tarfile.TarError, OSError, EOFError) as e:
        raise VerifyError(f"the submission archive cannot be unpacked: {e}") from None


def play(bot_a, bot_b, map_path, seed, turn_timeout_ms, work):
    """Plays the match in the arena's sandbox; -> (the replay's bytes, the result record)."""
    sys.path.insert(0, os.path.join(paths.ROOT, "tools"))
    from tournament import job as job_mod, sandbox, settings as settings_mod
    if not sandbox.available():
        raise VerifyError("the match sandbox needs bubblewrap (apt-get install -y bubblewrap)")
    settings = settings_mod.match_settings(
        {"timeout": MATCH_TIMEOUT_MS, "turn_timeout": turn_timeout_ms, "jobs": 1, "sandbox": True}, paths.ENGINE_ROOT,
        paths.PYTHON)
    job = {"index": 0, "key": "verify", "bot_a": "A", "bot_a_path": os.path.join(bot_a, "main.py"),
           "bot_b": "B", "bot_b_path": os.path.join(bot_b, "main.py"), "map": "map", "map_path": map_path,
           "seed": seed, "folder": "match"}
    record = job_mod.run_one(settings, work, job)
    if not record.get("replay"):
        raise VerifyError(f"the match played again wrote no replay ({record['status']}: "
                          f"{record.get('win_condition') or ''})", EXIT_DIFFERENT)
    with open(os.path.join(work, record["replay"]), "rb") as f:
        return f.read(), record


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def compare_file(replay, path):
    try:
        with open(path, "rb") as f:
            given = f.read()
    except OSError as e:
        raise VerifyError(f"cannot read {path}: {e.strerror or e}") from None
    if given == replay:
        return True
    at = first_difference(given, replay)
    print(f"{path} differs from the replay played again at byte {at} "
          f"({len(given)} bytes given, {len(replay)} played)")
    return False


def match_address(url):
    """(the arena's base address, the match id) of a match page or its API record."""
    u = urllib.parse.urlsplit(url)
    parts = u.path.rstrip("/").split("/")
    if len(parts) < 3 or parts[-2] != "matches" or not parts[-1].isdigit():
        raise VerifyError(f"{url} is not a match's address (…/matches/ID)")
    prefix = parts[:-2]
    if prefix[-2:] == ["api", "v1"]:
        prefix = prefix[:-2]
    return f"{u.scheme}://{u.netloc}{'/'.join(prefix)}", int(parts[-1])


def download(base, url, token, what):
    status, data = exchange("GET", base + url, token)
    if status != 200:
        hint = " (a team's submission: its team's token, or anyone's once the sources are published)" \
            if "submissions" in url else ""
        raise VerifyError(f"{what} cannot be downloaded: HTTP {status}{hint}")
    return data


def verify_url(args, token, work):
    import json
    base, match_id = match_address(args.match_url)
    base = check_server(base, args.allow_http)
    status, text = exchange("GET", f"{base}/api/v1/matches/{match_id}", token)
    if status != 200:
        raise VerifyError(f"match {match_id}: the arena answered HTTP {status}")
    match = json.loads(text)
    how = match.get("reproduce") or {}
    if match.get("status") != "done" or not how.get("replay_sha256"):
        raise VerifyError(f"match {match_id} has no recorded replay to check ({match.get('status')})")
    ours = engine_version()
    if how.get("engine") != ours:
        print(f"note: the arena played it with engine {how.get('engine')}; this checkout is {ours}: "
              "a difference may come from that", flush=True)
    map_bytes = download(base, how["map"]["url"], token, f"the map {how['map']['name']}")
    if sha256(map_bytes) != how["map"]["hash"]:
        raise VerifyError(f"the map downloaded does not have the recorded hash {how['map']['hash']}", EXIT_DIFFERENT)
    map_path = os.path.join(work, "map.map26")
    with open(map_path, "wb") as f:
        f.write(map_bytes)
    bots = {}
    for side in ("A", "B"):
        sub = how["submissions"][side]
        folder = os.path.join(work, f"bot_{side}")
        os.makedirs(folder)
        unpack(download(base, sub["url"], token, f"submission #{sub['id']} (side {side})"), folder)
        if content_hash(folder) != sub["hash"]:
            raise VerifyError(f"submission #{sub['id']} downloaded does not have the recorded hash {sub['hash']}",
                              EXIT_DIFFERENT)
        bots[side] = folder
    print(f"match {match_id}: {match.get('team_a_name')} vs {match.get('team_b_name')} on {how['map']['name']}, "
          f"seed {how['seed']}, turn limit {how['turn_timeout_ms']} ms: playing it again", flush=True)
    replay, _ = play(bots["A"], bots["B"], map_path, how["seed"], how["turn_timeout_ms"] or 0,
                     os.path.join(work, "play"))
    same = sha256(replay) == how["replay_sha256"]
    if same:
        print(f"match {match_id}: the replay played again is byte-identical (sha256 {how['replay_sha256']})")
    else:
        print(f"match {match_id}: the replay played again differs from the recorded one "
              f"(sha256 {sha256(replay)}, recorded {how['replay_sha256']})")
    if args.replay:
        same = compare_file(replay, args.replay) and same
    return same


def verify_local(args, work):
    for path in (args.a, args.b):
        if not os.path.isfile(os.path.join(path, "main.py")):
            raise VerifyError(f"{path}: no main.py at the top of the bot's folder")
    replay, _ = play(os.path.abspath(args.a), os.path.abspath(args.b), os.path.abspath(args.map), args.seed,
                     args.turn_timeout, os.path.join(work, "play"))
    same = compare_file(replay, args.replay)
    if same:
        print(f"{args.replay}: the replay played again is byte-identical (sha256 {sha256(replay)})")
    return same


def main(argv):
    args = parse(argv)
    token = args.token or os.environ.get(TOKEN_ENV) or None
    work = tempfile.mkdtemp(prefix="velim-verify-")
    try:
        same = verify_url(args, token, work) if args.match_url else verify_local(args, work)
        return EXIT_SAME if same else EXIT_DIFFERENT
    except (VerifyError, SubmitError) as e:
        print(f"velim: {e}", file=sys.stderr)
        return e.status
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
