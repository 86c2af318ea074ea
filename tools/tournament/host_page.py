"""The host page: how the process that starts a match learns how it went.

The host creates the page (a sealable memfd of SIZE bytes) and hands its
descriptor to the match process, named in VARIABLE; the engine maps it
before any bot code runs, seals it against every other writer and closes the
descriptor (src/runner/host_page.h has the layout and why). The host reads
it when the match process is gone: nothing the bots print or write reaches
it, so it holds the result and, when there is none, whose code was running.

What that means for the match (whose ending it was) is decided in
tools/tournament/ending.py, for every host alike.
"""

import os
import struct

VARIABLE = "VELIM_HOST_PAGE_FD"
SIZE = 4096
MAGIC = b"velimpg1"
NO_MESSAGE = 0xFFFFFFFF
TEAMS = {1: "A", 2: "B"}
WINNERS = {0: "A", 1: "B", 2: "draw"}
BLAME_REASONS = {1: "it raised KeyboardInterrupt", 2: "it sent the match process SIGINT"}

_HEAD = struct.Struct("=8s6I6i4Q2I")
_CONDITION = slice(96, 160)
_MESSAGE_AT = 160
_MESSAGE_END = 3072
_TAIL = struct.Struct("=4Q2IiIQI4xQ32s")  # at _MESSAGE_END: the step clock, the traced ending, the replay
END_KINDS = {1: "exit", 2: "fault"}
ENGINE = 3


def create():
    """A new page's descriptor (close-on-exec; the host passes it on)."""
    fd = os.memfd_create("velim-host-page", os.MFD_CLOEXEC | os.MFD_ALLOW_SEALING)
    try:
        os.ftruncate(fd, SIZE)
    except OSError:
        os.close(fd)
        raise
    return fd


def read(fd):
    """What the engine left in the page, as a dict; None when no engine ever mapped it."""
    data = os.pread(fd, SIZE, 0)
    if len(data) != SIZE:
        return None
    (magic, running, threads_a, threads_b, blamed, reason, ready, winner, turns, a_ti, a_tc, b_ti, b_tc,
     a_units, a_buildings, b_units, b_buildings, condition_size, message_size) = _HEAD.unpack_from(data)
    if magic != MAGIC:
        return None
    (match_start, step_a, step_b, step_start, ended, ended_by, end_value, ended_in_step, end_ns,
     tracing, replay_size, replay_sha256) = _TAIL.unpack_from(data, _MESSAGE_END)
    page = {"running": TEAMS.get(running), "threads": {"A": bool(threads_a), "B": bool(threads_b)},
            "blamed": TEAMS.get(blamed), "blame_reason": BLAME_REASONS.get(reason), "result": None,
            "match_start_ns": match_start, "step_ns": {"A": step_a, "B": step_b},
            "step_start_ns": step_start, "tracing": tracing == 1, "ended": None}
    if ended in END_KINDS:
        page["ended"] = {"kind": END_KINDS[ended], "by": TEAMS.get(ended_by, "engine"), "value": end_value,
                         "step": TEAMS.get(ended_in_step), "ns": end_ns}
    page["replay_written"] = ready == 2
    page["replay"] = {"size": replay_size, "sha256": replay_sha256} if ready == 2 else None
    if ready in (1, 2) and winner in WINNERS:
        condition = data[_CONDITION][:condition_size].decode("utf-8", "replace")
        message = None
        if message_size != NO_MESSAGE:
            message = data[_MESSAGE_AT:_MESSAGE_AT + min(message_size, _MESSAGE_END - _MESSAGE_AT)].decode(
                "utf-8", "replace")
        page["result"] = {"winner": WINNERS[winner], "turns": turns, "win_condition": condition,
                          "resign_message": message, "a_titanium": a_ti, "a_titanium_collected": a_tc,
                          "b_titanium": b_ti, "b_titanium_collected": b_tc, "a_units": a_units,
                          "a_buildings": a_buildings, "b_units": b_units, "b_buildings": b_buildings}
    return page


def result_dict(page, replay):
    """The page's result with the keys and order of run_game's dictionary."""
    r = page["result"]
    return {"replay": replay, "winner": r["winner"], "turns": r["turns"], "win_condition": r["win_condition"],
            "resign_message": r["resign_message"],
            **{k: r[k] for k in ("a_titanium", "a_titanium_collected", "b_titanium", "b_titanium_collected",
                                 "a_units", "a_buildings", "b_units", "b_buildings")}}
