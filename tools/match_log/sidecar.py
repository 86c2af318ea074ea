"""The match's log file beside its replay: "<replay>.log.json".

    {"format": "velim-match-log/1", "bots": {"A": ..., "B": ...}, "map": ..., "seed": ...,
     "summary": {"A": {"units_lost_to_exceptions": 0, "turns_out_of_time": 0, "failed_inits": 0}, "B": {...}},
     "entries": [{"round", "unit", "team", "kind", "what", "text"}, ...]}

Readers ignore keys they do not know and take a missing file as no entries
and the teams' default names.
"""

import json
import os

FORMAT = "velim-match-log/1"
SUFFIX = ".log.json"
DEFAULT_NAMES = {"A": "Team A", "B": "Team B"}


def path_for(replay):
    return replay + SUFFIX


def document(bots, map_name, seed, summary, entries):
    return {"format": FORMAT, "bots": dict(bots), "map": map_name, "seed": seed, "summary": summary,
            "entries": list(entries)}


def write(replay, doc):
    """Writes the sidecar of `replay` (a new file renamed into place); returns its path."""
    path = path_for(replay)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, path)
    return path


def read(replay):
    """The sidecar of `replay`, or an empty one when there is none.

    Raises ValueError, its text naming the file and what is wrong, for a file that is not a match log: not
    UTF-8, not JSON, nested too deeply to read, or of the wrong shape."""
    path = path_for(replay)
    try:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        doc = {}
    except UnicodeDecodeError as error:
        raise ValueError(f"{path}: not a match log: not UTF-8 text ({error.reason} at byte {error.start})") from None
    except RecursionError:
        raise ValueError(f"{path}: not a match log: its JSON is nested too deeply") from None
    except ValueError as error:
        raise ValueError(f"{path}: not a match log: not valid JSON ({error})") from None
    problem = shape_problem(doc)
    if problem:
        raise ValueError(f"{path}: not a match log: {problem}")
    bots = dict(DEFAULT_NAMES)
    bots.update({k: v for k, v in (doc.get("bots") or {}).items() if k in bots and isinstance(v, str)})
    doc["bots"] = bots
    doc.setdefault("entries", [])
    return doc


_ENTRY_TYPES = {"round": (int, type(None)), "unit": (int, type(None)), "team": (str, type(None)),
                "kind": (str, type(None)), "what": (str, type(None)), "text": (str, type(None))}


def shape_problem(doc):
    """What keeps a decoded document from being a match log, or None."""
    if not isinstance(doc, dict):
        return f"a JSON object is expected, not {_json_type(doc)}"
    for key, wanted in (("bots", dict), ("summary", dict), ("entries", list)):
        if key in doc and not isinstance(doc[key], wanted):
            return f'"{key}" is {_json_type(doc[key])}, not {_json_type(wanted())}'
    for team, counts in (doc.get("summary") or {}).items():
        if not isinstance(counts, dict) or not all(isinstance(v, int) and not isinstance(v, bool)
                                                   for v in counts.values()):
            return f'"summary" of team {team!r} is not an object of counts'
    for i, entry in enumerate(doc.get("entries") or []):
        if not isinstance(entry, dict):
            return f"entry {i} is {_json_type(entry)}, not an object"
        for key, types in _ENTRY_TYPES.items():
            value = entry.get(key)
            if not isinstance(value, types) or isinstance(value, bool):
                return f'entry {i}: "{key}" is {_json_type(value)}'
    return None


def _json_type(value):
    for kind, name in ((bool, "true or false"), (dict, "an object"), (list, "a list"), (str, "a string"),
                       (int, "a number"), (float, "a number"), (type(None), "null")):
        if isinstance(value, kind):
            return name
    return type(value).__name__
