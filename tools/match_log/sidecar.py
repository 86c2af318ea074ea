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
    """The sidecar of `replay`, or an empty one when there is none."""
    try:
        with open(path_for(replay), encoding="utf-8") as f:
            doc = json.load(f)
    except FileNotFoundError:
        doc = {}
    if not isinstance(doc, dict):
        raise ValueError(f"{path_for(replay)}: not a match log")
    bots = dict(DEFAULT_NAMES)
    bots.update({k: v for k, v in (doc.get("bots") or {}).items() if k in bots and isinstance(v, str)})
    doc["bots"] = bots
    doc.setdefault("entries", [])
    return doc
