"""./velim view: watch a replay in the browser.

Writes one self-contained HTML file holding the viewer, its Protocol Buffers
library, the replay schema and the replay (it opens by double-click and works
offline), and/or serves the viewer on 127.0.0.1.
"""

import argparse
import base64
import html
import http.server
import json
import os
import posixpath
import re
import sys
import urllib.parse

import protowire
from velim_cli import packages, paths

VIEWER_DIR = os.path.join(paths.ROOT, "viewer")
PROTOBUF_BUNDLE = "viewer/node_modules/protobufjs/dist/protobuf.min.js"
SCHEMA = "src/formats/velim.proto"

TEXT_TYPES = {".html": "text/html", ".css": "text/css", ".js": "text/javascript"}


def _page_refs(page):
    """The page's stylesheet and scripts, as index.html names them (relative
    to viewer/), in the order the page loads them."""
    css = re.findall(r'<link rel="stylesheet" href="([^"]+)">', page)
    return css + re.findall(r'<script src="([^"]+)"></script>', page)


def page_files():
    """Everything the page needs, by its path from the repository root, with
    its content type. index.html is the one list of the viewer's files: its
    stylesheet link and script tags name them. The page refers to them by
    relative URLs, so any static server of the repository serves it; ours
    serves exactly these and the replay, nothing else."""
    files = {"viewer/index.html": "text/html; charset=utf-8"}
    for ref in _page_refs(_read_text("viewer/index.html")):
        rel = posixpath.normpath(posixpath.join("viewer", ref))
        kind = TEXT_TYPES.get(posixpath.splitext(rel)[1])
        if not rel.startswith("viewer/") or "//" in ref or kind is None:
            raise ValueError(f"viewer page refers to {ref}, not a file of the viewer")
        files[rel] = kind + "; charset=utf-8"
    files[SCHEMA] = "text/plain; charset=utf-8"
    return files


def source(rel):
    return os.path.join(paths.ROOT, *rel.split("/"))


def _npm_packages_current():
    # npm ci leaves its own copy of the lock file in node_modules; an older
    # one means package-lock.json changed since.
    installed = os.path.join(VIEWER_DIR, "node_modules", ".package-lock.json")
    try:
        return os.path.getmtime(installed) >= os.path.getmtime(os.path.join(VIEWER_DIR, "package-lock.json"))
    except OSError:
        return False


def ensure_viewer_packages(for_tests=False):
    """Installs what the viewer needs when missing: Node, npm and the npm
    packages of viewer/package-lock.json; with for_tests also Chromium."""
    groups = ("viewer", "browser") if for_tests else ("viewer",)

    def current():
        return os.path.exists(source(PROTOBUF_BUNDLE)) and _npm_packages_current()

    if current() and not any(packages.missing(g) for g in groups):
        return True
    if not packages.ensure(*groups):
        return False
    with packages.install_lock():      # another process may be installing them right now
        if current():
            return True
        print("velim: installing the viewer's npm packages (npm ci)", file=sys.stderr)
        ok = packages.run_logged(["npm", "ci", "--no-audit", "--no-fund"], cwd=VIEWER_DIR)
    return ok and os.path.exists(source(PROTOBUF_BUNDLE))


def _read_text(rel):
    with open(source(rel), encoding="utf-8") as f:
        return f.read()


def _inline_script(code):
    # Inside <script>, only "</script" ends the element; "<\/script" means the
    # same to JavaScript wherever it can occur (strings, regular expressions).
    return "<script>" + re.sub(r"</(script)", r"<\\/\1", code, flags=re.IGNORECASE) + "</script>"


SIDECAR_SUFFIX = ".log.json"


def check_replay(data):
    """(problem, whole_rounds, cut_off): problem is None for a replay, whole
    or cut off part way, else why the file is not one."""
    if not data:
        return "the file is empty", 0, False
    replay, board = protowire.SCHEMA.Replay, protowire.SCHEMA.Map
    found = []
    cut = False
    try:
        for field, wire, _ in protowire.fields(data, 0, len(data), "the file"):
            found.append((field, wire))
    except protowire.WireError as err:
        if not (found and found[0] == (replay.map, protowire.LEN)):
            return f"not a replay file ({err})", 0, False
        cut = True
    if not found or found[0] != (replay.map, protowire.LEN):
        # A map file holds the board's fields (width, height, rows, cores)
        # at the top; a replay holds the board inside its first field.
        map_fields = {(board.width, protowire.VARINT), (board.height, protowire.VARINT), (board.rows, protowire.LEN),
                      (board.cores, protowire.LEN)}
        if found and all(f in map_fields for f in found) and (board.rows, protowire.LEN) in found:
            return "it is a map file, not a replay (./velim play plays a match on it)", 0, False
        return "not a replay file (it does not start with a map)", 0, False
    rounds = sum(1 for f in found if f == (replay.turns, protowire.LEN))
    finished = any(f[0] == replay.win_condition for f in found)
    return None, rounds, cut or not finished


def _data_script(element_id, payload, name=None):
    extra = f' data-name="{html.escape(name, quote=True)}"' if name is not None else ""
    return (f'<script type="application/octet-stream" id="{element_id}"{extra}>'
            + base64.b64encode(payload).decode("ascii") + "</script>")


def build_html(replay_bytes=None, replay_name="replay", sidecar_bytes=None, names=None):
    """The viewer as one HTML document, with the replay embedded if given,
    the match's log beside it and the teams' names."""
    page = _read_text("viewer/index.html")
    files = page_files()

    def inlined(match):
        rel = posixpath.normpath(posixpath.join("viewer", match.group(1)))
        if rel not in files:
            raise ValueError(f"viewer page refers to an unknown file {match.group(1)}")
        return _read_text(rel)

    page = re.sub(r'<link rel="stylesheet" href="([^"]+)">', lambda m: "<style>\n" + inlined(m) + "</style>", page)

    def script(match):
        return _inline_script(inlined(match))

    scripts = re.compile(r'<script src="([^"]+)"></script>')
    if not scripts.search(page):
        raise ValueError("viewer page has no scripts to inline")
    page = scripts.sub(script, page)
    # Everything embedded is base64, so no byte of a replay, a log or a
    # name can end its element or run as markup.
    with open(source(SCHEMA), "rb") as f:
        data = [_data_script("velim-proto", f.read())]
    if replay_bytes is not None:
        data.append(_data_script("velim-replay", replay_bytes, replay_name))
    if sidecar_bytes is not None:
        data.append(_data_script("velim-log", sidecar_bytes))
    if names:
        data.append(_data_script("velim-names", json.dumps(list(names)).encode("utf-8")))
    # The data must be in the document before the viewer's own script runs.
    at = page.index("<script>")
    return page[:at] + "\n".join(data) + "\n" + page[at:]


def default_output(replay):
    base = replay[: -len(".replay26")] if replay.endswith(".replay26") else replay
    return base + ".html"


class ViewerHandler(http.server.BaseHTTPRequestHandler):
    replay_path = None  # set on the server's handler class
    sidecar_path = None
    page_files = {}

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        rel = urllib.parse.unquote(url.path).lstrip("/")
        if rel in ("", "viewer", "viewer/"):
            self.send_response(302)
            self.send_header("Location", self.server.page_url)
            self.end_headers()
            return
        replay = self.replay_path
        if rel == "favicon.ico":
            # the page names no icon; answer browsers that ask anyway
            self.send_response(204)
            self.end_headers()
        elif replay and rel == "replay/" + os.path.basename(replay):
            self._send_file(replay, "application/octet-stream")
        elif replay and self.sidecar_path and rel == "replay/" + os.path.basename(self.sidecar_path):
            self._send_file(self.sidecar_path, "application/json; charset=utf-8")
        elif rel in self.page_files:
            self._send_file(source(rel), self.page_files[rel])
        else:
            self.send_error(404)

    def _send_file(self, path, content_type):
        try:
            with open(path, "rb") as f:
                body = f.read()
        except OSError as err:
            self.send_error(404, explain=str(err))
            return
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


def sidecar_of(replay):
    """The match's log beside the replay, when there is one."""
    path = replay + SIDECAR_SUFFIX
    return path if os.path.isfile(path) else None


def serve(replay, port, names=None):
    sidecar = sidecar_of(replay) if replay else None
    handler = type("Handler", (ViewerHandler,),
                   {"replay_path": replay, "sidecar_path": sidecar, "page_files": page_files()})
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    except OSError as err:
        print(f"velim view: cannot serve on 127.0.0.1:{port}: {err.strerror} (try --port 0)", file=sys.stderr)
        return 1
    page = "/viewer/index.html"
    query = []
    if replay:
        query.append(("replay", "/replay/" + os.path.basename(replay)))
    if sidecar:
        query.append(("log", "/replay/" + os.path.basename(sidecar)))
    for name in names or ():
        query.append(("names", name))
    if query:
        page += "?" + urllib.parse.urlencode(query, quote_via=urllib.parse.quote)
    server.page_url = page
    print(f"Serving the replay viewer at http://127.0.0.1:{server.server_address[1]}{page}", flush=True)
    print("Press Ctrl+C to stop.", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(
        prog="./velim view",
        description="Watch a replay in the browser: writes a self-contained HTML file "
                    "(REPLAY with .html instead of .replay26, unless -o is given) and/or serves the viewer.")
    parser.add_argument("replay", nargs="?", help="a .replay26 file")
    parser.add_argument("-o", "--output", help="the HTML file to write")
    parser.add_argument("--serve", action="store_true", help="serve the viewer on 127.0.0.1 until Ctrl+C")
    parser.add_argument("--port", type=int, default=8026, help="port for --serve (0: any free port; default 8026)")
    parser.add_argument("--names", nargs=2, metavar=("A", "B"),
                        help="the teams' names to show (else those of the match log beside the replay, else Team A/B)")
    parser.add_argument("--setup", action="store_true",
                        help="only install what the viewer and its tests need (with Chromium), then exit")
    args = parser.parse_args(argv)

    if not ensure_viewer_packages(for_tests=args.setup):
        print("velim view: the viewer's packages could not be installed", file=sys.stderr)
        return 1
    if args.setup:
        return 0
    if not args.replay and not args.serve:
        parser.error("give a REPLAY, or --serve to open replays from the page")
    replay_bytes = None
    if args.replay:
        try:
            with open(args.replay, "rb") as f:
                replay_bytes = f.read()
        except OSError as err:
            print(f"velim view: cannot read {args.replay}: {err.strerror}", file=sys.stderr)
            return 1
        problem, rounds, cut_off = check_replay(replay_bytes)
        if problem:
            print(f"velim view: {args.replay} is not a replay: {problem}", file=sys.stderr)
            return 1
        if cut_off:
            print(f"velim view: warning: {args.replay} is cut off; the viewer shows its {rounds} whole rounds",
                  file=sys.stderr)
    sidecar_bytes = None
    if args.replay and sidecar_of(args.replay):
        try:
            with open(sidecar_of(args.replay), "rb") as f:
                sidecar_bytes = f.read()
        except OSError as err:
            print(f"velim view: cannot read the match log {sidecar_of(args.replay)}: {err.strerror}", file=sys.stderr)
    if args.output or not args.serve:
        if replay_bytes is None:
            out = args.output
            page = build_html(names=args.names)
        else:
            out = args.output or default_output(args.replay)
            page = build_html(replay_bytes, os.path.basename(args.replay), sidecar_bytes, args.names)
        try:
            with open(out, "w", encoding="utf-8") as f:
                f.write(page)
        except OSError as err:
            print(f"velim view: cannot write {out}: {err.strerror}", file=sys.stderr)
            return 1
        print(f"wrote {out}", flush=True)
    if args.serve:
        return serve(os.path.abspath(args.replay) if args.replay else None, args.port, args.names)
    return 0
