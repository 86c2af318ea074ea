"""The functions of native modules that bot code may call.

The policy's table (kFunctionRules in src/runner/bot_policy.cpp) lists, for
every native module a bot may import, which of its functions bot code may
call. Here a probe bot, in a unit's interpreter, calls every function of
the listed modules that its rows do not allow and expects each to raise
PermissionError with the row's reason, by every route to the function (a
reference kept from import time, a call site the interpreter has
specialised, functools.partial, map, a copy of the module made through
_imp, a thread). It also uses the standard library modules bots commonly
import, which must keep working, and the host checks afterwards that the
refused functions still work at home. docs/bots.md shows the same table.
"""

import json
import os
import re
import sys
import tempfile
import types
import unittest
from pathlib import Path

# Run as a script (--table), the tests' shared helpers are not on the path.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import velim_match as vm  # noqa: E402

SOURCE = Path(os.environ.get("VELIM_SOURCE_DIR", Path(__file__).resolve().parents[2]))
POLICY = SOURCE / "src" / "runner" / "bot_policy.cpp"
DOCS = SOURCE / "docs" / "bots.md"
IDLE = SOURCE / "bots" / "idle" / "main.py"
UNLISTED = "it is not among the functions bot code may call"
SHOWN = {"posix": "os", "_signal": "signal", "_locale": "locale", "_tracemalloc": "tracemalloc", "_socket": "socket"}
BEGIN = "<!-- The function table below is kFunctionRules of src/runner/bot_policy.cpp; tests/reliability/test_policy.py checks it. -->"
END = "<!-- End of the function table. -->"
RAISES = {"PERMISSION_ERROR": "PermissionError", "RUNTIME_ERROR": "RuntimeError", "VALUE_ERROR": "ValueError"}


def table():
    """The rows of kFunctionRules as dicts, in order."""
    text = POLICY.read_text()
    body = text[text.index("constexpr std::array kFunctionRules = {"):]
    body = re.sub(r"//[^\n]*", "", body[:body.index("\n};")])
    rows = []
    for entry in re.findall(r"FunctionRule\{(.*?)\},?\s*(?=FunctionRule\{|$)", body, re.S):
        fields = []
        for token in re.finditer(r'((?:"(?:[^"\\]|\\.)*"\s*)+)|((?:May|Raises)::\w+)|(nullptr)|(-?\d+)', entry):
            literals, may, null, number = token.groups()
            if literals is not None:
                fields.append("".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals)).replace('\\"', '"'))
            elif may is not None:
                fields.append(may.split("::")[1])
            elif null is not None:
                fields.append(None)
            else:
                fields.append(int(number))
        module, may, names, why, *rest = fields
        rows.append({"module": module, "may": may, "names": names.split(), "why": why,
                     "what": rest[0] if rest else None, "reads": rest[1] if len(rest) > 1 else 0,
                     "raises": RAISES[rest[2]] if len(rest) > 2 else "PermissionError"})
    return rows


def doc_table(rows):
    """The Markdown table docs/bots.md shows for the rows."""
    may = {"ALL": "every function", "CALL": "these", "NOT": "not these"}
    lines = ["| module | bot code may call | functions | why |", "|---|---|---|---|"]
    for row in rows:
        modules = ", ".join(f"`{m}`" + (f" (`{SHOWN[m]}`)" if m in SHOWN else "") for m in row["module"].split())
        says = may.get(row["may"]) or f"these, only to read (at most {row['reads']} arguments, or the next one None)"
        if row["raises"] != "PermissionError":
            says += f" (`{row['raises']}`, as CPython itself raises in a sub-interpreter)"
        names = ", ".join(f"`{n}`" for n in row["names"]) or "all"
        lines.append(f"| {modules} | {says} | {names} | {row['why']} |")
    return "\n".join(lines)


def restricted(rows):
    """{module: (names bot code may call, names it may call only to read)} for the modules with lists."""
    out = {}
    for row in rows:
        if row["may"] == "ALL":
            continue
        allowed, reads = out.setdefault(row["module"], (set(), set()))
        if row["may"] == "CALL":
            allowed.update(row["names"])
        if row["may"] == "READ":
            reads.update(row["names"])
    return out


def refusal_text(rows, module, name):
    """What the probe reports for a refused call: the text, after the type when it is not PermissionError."""
    for row in rows:
        if row["may"] in ("NOT", "READ") and row["module"] == module and name in row["names"]:
            text = f"{row['what'] or SHOWN.get(module, module) + '.' + name} is not allowed in bot code: {row['why']}"
            return text if row["raises"] == "PermissionError" else f"{row['raises']}: {text}"
    return f"{SHOWN.get(module, module)}.{name} is not allowed in bot code: {UNLISTED}"


PROBE = r'''
import _imp
import _locale
import _signal
import _thread
import functools
import importlib.machinery
import json
import os
import posix
import sys
import threading
import time
import traceback
import types

HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "plan.json")) as f:
    PLAN = json.load(f)
KEPT = _signal.alarm  # a reference taken before any turn


def refusal(call):
    try:
        call()
    except PermissionError as e:
        return str(e)
    except TypeError as e:
        return "TypeError"
    except Exception as e:
        return f"{type(e).__name__}: {e}"
    return None


def unlisted():
    # Every function of a listed module that its rows do not allow, called
    # without arguments (or with one, for a function that takes exactly one):
    # the guard refuses before the arguments are read.
    out = {}
    for module, (allowed, reads) in PLAN.items():
        mod = __import__(module)
        for f in vars(mod).values():
            if not isinstance(f, types.BuiltinFunctionType) or f.__self__ is not mod or f.__name__ in allowed:
                continue
            if f.__name__ in reads:
                continue
            text = refusal(f)
            if text == "TypeError":
                text = refusal(lambda: f(None))
            out[f"{module}.{f.__name__}"] = text
    return out


def specialised_calls():
    # The same call sites many times over, so that the interpreter replaces
    # them by its specialised builtin calls (CALL_BUILTIN_O for METH_O,
    # CALL_BUILTIN_FAST for METH_FASTCALL, the general call for the rest):
    # the refusals and the instructions the sites became.
    import dis
    calls = (lambda: posix.umask(0o22), lambda: _signal.setitimer(_signal.ITIMER_REAL, 1.0),
             lambda: time.tzset(), lambda: _thread.interrupt_main())
    refused = 0
    for _ in range(64):
        for call in calls:
            try:
                call()
            except PermissionError:
                refused += 1
    became = [[i.opname for i in dis.get_instructions(call, adaptive=True) if i.opname.startswith("CALL")]
              for call in calls]
    return refused, became


def in_thread(call):
    out = []
    thread = threading.Thread(target=lambda: out.append(refusal(call)))
    thread.start()
    thread.join()
    return out[0]


def routes():
    copy = _imp.create_builtin(importlib.machinery.ModuleSpec("_signal", None))
    return {
        "specialised": specialised_calls(),
        "kept": refusal(lambda: KEPT(100)),
        "partial": refusal(functools.partial(_signal.setitimer, _signal.ITIMER_REAL, 100.0)),
        "map": refusal(lambda: list(map(_signal.alarm, [100]))),
        "copy is another module": copy is not _signal,
        "copy": refusal(lambda: copy.alarm(100)),
        "thread": in_thread(lambda: sys.setswitchinterval(10.0)),
        "timer after all": _signal.getitimer(_signal.ITIMER_REAL),
        "switch interval after all": sys.getswitchinterval(),
    }


def reads():
    return {
        "stack_size()": refusal(lambda: _thread.stack_size()),
        "stack_size(1 MiB)": refusal(lambda: _thread.stack_size(1 << 20)),
        "setlocale(LC_ALL)": refusal(lambda: _locale.setlocale(_locale.LC_ALL)),
        "setlocale(LC_ALL, None)": refusal(lambda: _locale.setlocale(_locale.LC_ALL, None)),
        "setlocale(LC_ALL, 'C')": refusal(lambda: _locale.setlocale(_locale.LC_ALL, "C")),
    }


def stdlib():
    # What ordinary bot code does with the standard library.
    import collections, concurrent.futures, copy, dataclasses, enum, functools, heapq, io, itertools, logging
    import math, pathlib, pickle, queue, random, re, statistics, tempfile, traceback, typing
    import bisect, datetime, decimal, fractions, hashlib, locale, struct, uuid, zlib, base64, csv, textwrap

    @dataclasses.dataclass(frozen=True)
    class Spot:
        x: int
        y: int

    class Colour(enum.Enum):
        RED = 1

    class Pair(typing.NamedTuple):
        a: int
        b: int

    done = {}
    rng = random.Random(7)
    done["random"] = rng.randrange(1000)
    done["heapq"] = heapq.nsmallest(2, [5, 3, 9, 1])
    done["collections"] = collections.Counter("abca").most_common(1)
    done["itertools"] = list(itertools.islice(itertools.count(3), 3))
    done["functools"] = functools.reduce(lambda a, b: a * b, range(1, 6))
    done["json"] = json.loads(json.dumps({"a": [1, 2]}))
    done["pickle"] = pickle.loads(pickle.dumps({"a": (1, 2), "b": [Spot(1, 2).x, 3.5]}))
    done["copy"] = copy.deepcopy([[1], [2]])
    done["math"] = math.isqrt(99)
    done["statistics"] = statistics.mean([1, 2, 3, 4])
    done["re"] = re.findall(r"\d+", "a1b22")
    done["enum"] = Colour(1).name
    done["typing"] = Pair(1, 2)._asdict()
    done["decimal"] = str(decimal.Decimal("1.1") + decimal.Decimal("2.2"))
    done["fractions"] = str(fractions.Fraction(1, 3) * 3)
    done["bisect"] = bisect.bisect([1, 3, 5], 4)
    done["struct"] = struct.unpack("<I", struct.pack("<I", 7))[0]
    done["hashlib"] = hashlib.sha256(b"x").hexdigest()[:8]
    done["zlib"] = zlib.decompress(zlib.compress(b"abc")).decode()
    done["base64"] = base64.b64encode(b"hi").decode()
    done["uuid"] = len(str(uuid.uuid4()))
    done["datetime"] = datetime.date(2020, 1, 2).isoformat()
    done["locale"] = locale.getlocale() is not None and isinstance(locale.getpreferredencoding(False), str)
    done["textwrap"] = textwrap.shorten("a b c d e f", 7)
    began = time.monotonic()
    time.sleep(0.001)
    done["time"] = (time.monotonic() > began, time.perf_counter() > 0, time.process_time() >= 0,
                    time.thread_time() >= 0, len(time.strftime("%Y", time.localtime())) == 4)
    results = []
    thread = threading.Thread(target=lambda: results.append(threading.get_ident()))
    thread.start()
    thread.join()
    done["threading"] = len(results) == 1 and threading.active_count() >= 1
    lock = threading.RLock()
    with lock:
        done["locks"] = threading.Event().wait(0.001) is False
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        done["thread pool"] = list(pool.map(math.sqrt, [4, 9]))
    q = queue.Queue()
    q.put(3)
    done["queue"] = q.get(timeout=1)
    # (tempfile.TemporaryDirectory's clean-up opens directories for reading,
    # which the file rules refuse: a bot removes what it made.)
    tmp = tempfile.mkdtemp()
    if tmp:
        path = pathlib.Path(tmp) / "notes.txt"
        path.write_text("hello")
        with open(path) as f:
            done["files"] = (f.read(), os.listdir(tmp), [p.name for p in pathlib.Path(tmp).iterdir()],
                             os.stat(path).st_size, sorted(os.walk(tmp))[0][2])
        fd = os.open(path, os.O_RDONLY)
        done["descriptors"] = os.read(fd, 5).decode()
        os.close(fd)
        os.remove(path)
        os.rmdir(tmp)
        done["removed"] = not os.path.exists(tmp)
    with tempfile.TemporaryFile("w+") as f:
        f.write("x")
        f.seek(0)
        done["temporary file"] = f.read()
    with tempfile.NamedTemporaryFile("w+") as f:
        f.write("xy")
        f.flush()
        done["named temporary file"] = os.path.getsize(f.name)
    stream = io.StringIO()
    logger = logging.getLogger("bot")
    logger.addHandler(logging.StreamHandler(stream))
    logger.warning("careful")
    done["logging"] = stream.getvalue()
    try:
        raise KeyError("k")
    except KeyError:
        done["traceback"] = traceback.format_exc().splitlines()[-1]
    buf = io.StringIO()
    csv.writer(buf).writerow([1, 2])
    done["csv"] = buf.getvalue().strip()
    done["os"] = (os.getpid() > 0, os.cpu_count() is None or os.cpu_count() > 0, len(os.urandom(4)), os.getcwd() != "",
                  os.path.join("a", "b"), os.environ.get("VELIM_NOT_SET", "unset"), os.times().user >= 0)
    return done


class Player:
    def __init__(self):
        self.done = False

    def run(self, c):
        if self.done:
            return
        self.done = True
        found = {}
        for name, probe in (("unlisted", unlisted), ("routes", routes), ("reads", reads), ("stdlib", stdlib)):
            try:
                found[name] = probe()
            except Exception as e:
                found[name] = f"{type(e).__name__}: {e}"
                sys.stderr.write(traceback.format_exc())
        print(json.dumps(found, default=repr))
'''

# What the host finds at home after the match: the guards call the originals there.
AT_HOME = """
import os, signal, sys, time
EXTRA["umask"] = os.umask(0o22) == 0o22
EXTRA["setitimer"] = signal.setitimer(signal.ITIMER_REAL, 0) == (0.0, 0.0)
EXTRA["switch interval"] = sys.setswitchinterval(0.005) is None and sys.getswitchinterval() == 0.005
time.tzset()
EXTRA["tzset"] = True
"""

STDLIB = {
    "random": 331, "heapq": [1, 3], "collections": [["a", 2]], "itertools": [3, 4, 5], "functools": 120,
    "json": {"a": [1, 2]}, "pickle": {"a": [1, 2], "b": [1, 3.5]}, "copy": [[1], [2]], "math": 9, "statistics": 2.5, "re": ["1", "22"],
    "enum": "RED", "typing": {"a": 1, "b": 2}, "decimal": "3.3", "fractions": "1", "bisect": 2, "struct": 7,
    "hashlib": "2d711642", "zlib": "abc", "base64": "aGk=", "uuid": 36, "datetime": "2020-01-02", "locale": True,
    "textwrap": "a [...]", "time": [True, True, True, True, True], "threading": True, "locks": True,
    "thread pool": [2.0, 3.0], "queue": 3, "files": ["hello", ["notes.txt"], ["notes.txt"], 5, ["notes.txt"]],
    "descriptors": "hello", "removed": True, "temporary file": "x", "named temporary file": 2, "logging": "careful\n", "traceback": "KeyError: 'k'",
    "csv": "1,2", "os": [True, True, 4, True, "a/b", "unset", True],
}


class FunctionTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rows = table()
        cls.lists = restricted(cls.rows)
        cls.tmp = tempfile.TemporaryDirectory(prefix="velim-policy-")
        bot = Path(cls.tmp.name) / "probe"
        main = vm.write_bot(bot, PROBE)
        (bot / "plan.json").write_text(json.dumps({m: [sorted(a), sorted(r)] for m, (a, r) in cls.lists.items()}))
        replay = Path(cls.tmp.name) / "probe.replay26"
        cls.match = vm.play(main, IDLE, SOURCE / "maps" / "default.map26", replay=str(replay), seed=1,
                            after=AT_HOME, timeout=300)
        texts = [log["text"] for turn in vm.unit_logs(replay) for log in turn if log["text"].startswith("{")] \
            if cls.match.rc == 0 else []
        cls.probe = json.loads(texts[0]) if texts else None

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_the_table_names_functions_this_python_has_once_each(self):
        for module, (allowed, reads) in self.lists.items():
            mod = __import__(module)
            present = {f.__name__ for f in vars(mod).values()
                       if isinstance(f, types.BuiltinFunctionType) and f.__self__ is mod}
            named = [n for row in self.rows if row["module"] == module for n in row["names"]]
            with self.subTest(module=module):
                self.assertEqual(sorted(set(named) - present), [])
                self.assertEqual(sorted(n for n in set(named) if named.count(n) > 1), [])
        modules = [m for row in self.rows for m in row["module"].split()]
        self.assertEqual(sorted(m for m in set(modules) if m not in self.lists and modules.count(m) > 1), [])

    def test_docs_show_the_table(self):
        docs = DOCS.read_text()
        self.assertTrue(BEGIN in docs and END in docs, "docs/bots.md lacks the function table's markers")
        shown = docs[docs.index(BEGIN) + len(BEGIN):docs.index(END)].strip()
        self.assertEqual(shown, doc_table(self.rows), "regenerate with: python3 " + __file__ + " --table")

    def test_every_function_the_rows_do_not_allow_is_refused_in_bot_code(self):
        self.assertIsNotNone(self.probe, self.match)
        expected = {}
        for module, (allowed, reads) in self.lists.items():
            mod = __import__(module)
            for f in vars(mod).values():
                if isinstance(f, types.BuiltinFunctionType) and f.__self__ is mod and f.__name__ not in allowed | reads:
                    expected[f"{module}.{f.__name__}"] = refusal_text(self.rows, module, f.__name__)
        self.assertGreater(len(expected), 60)
        self.assertEqual(self.probe["unlisted"], expected)

    def test_every_route_to_a_refused_function_is_refused(self):
        self.assertIsNotNone(self.probe, self.match)
        timer = "is not allowed in bot code: a timer of the process delivers its signal later, in whatever code runs then"
        self.assertEqual(self.probe["routes"], {
            "specialised": [4 * 64, [["CALL_BUILTIN_O"], ["CALL_BUILTIN_FAST"], ["CALL_NON_PY_GENERAL"],
                                     ["CALL_NON_PY_GENERAL"]]],
            "kept": "signal.alarm " + timer, "partial": "signal.setitimer " + timer, "map": "signal.alarm " + timer,
            "copy is another module": True, "copy": "signal.alarm " + timer,
            "thread": refusal_text(self.rows, "sys", "setswitchinterval"),
            "timer after all": [0.0, 0.0], "switch interval after all": 0.005})

    def test_functions_that_only_read_are_allowed_to_read(self):
        self.assertIsNotNone(self.probe, self.match)
        self.assertEqual(self.probe["reads"], {
            "stack_size()": None, "stack_size(1 MiB)": refusal_text(self.rows, "_thread", "stack_size"),
            "setlocale(LC_ALL)": None, "setlocale(LC_ALL, None)": None,
            "setlocale(LC_ALL, 'C')": refusal_text(self.rows, "_locale", "setlocale")})

    def test_ordinary_bot_code_keeps_the_standard_library(self):
        self.maxDiff = None
        self.assertIsNotNone(self.probe, self.match)
        self.assertEqual(self.probe["stdlib"], STDLIB)

    def test_the_host_keeps_the_functions_at_home(self):
        self.assertEqual(self.match.rc, 0, self.match)
        self.assertEqual(self.match.extra, {"umask": True, "setitimer": True, "switch interval": True, "tzset": True})


if __name__ == "__main__":
    if sys.argv[1:] == ["--table"]:
        print(BEGIN + "\n\n" + doc_table(table()) + "\n\n" + END)
    else:
        unittest.main()
