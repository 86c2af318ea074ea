"""The host page: how the process that starts a match learns how it went.

The host creates the page (a sealable memfd of SIZE bytes) and hands its
descriptor to the match process, named in VARIABLE; the engine maps it
before any bot code runs, seals it against every other writer and closes the
descriptor (src/runner/host_page.h has the layout and why). The host reads
it when the match process is gone: nothing the bots print or write reaches
it, so it holds the result and, when there is none, whose code was running.

blame(page) is the one rule both hosts follow to name the team that ended a
match without a result.
"""

import os
import signal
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
    page = {"running": TEAMS.get(running), "threads": {"A": bool(threads_a), "B": bool(threads_b)},
            "blamed": TEAMS.get(blamed), "blame_reason": BLAME_REASONS.get(reason), "result": None}
    page["replay_written"] = ready == 2
    if ready in (1, 2) and winner in WINNERS:
        condition = data[_CONDITION][:condition_size].decode("utf-8", "replace")
        message = None
        if message_size != NO_MESSAGE:
            message = data[_MESSAGE_AT:_MESSAGE_AT + min(message_size, SIZE - _MESSAGE_AT)].decode("utf-8", "replace")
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


def blame(page):
    """(team, how) for the team that ended a match which has no result, or None when nobody can be named.

    The engine's own trace of the end counts first (a KeyboardInterrupt out of
    a unit's turn names its team whatever else ran); otherwise the team whose
    code was running when the process died or was stopped. A team's threads
    run also while the other team's code is current, so while the other team
    has started any, a running team (and a self-sent SIGINT) is no proof and
    nobody is named.
    """
    if page is None or page["result"] is not None:
        return None
    team, how = page["blamed"], page["blame_reason"]
    if team is None:
        team, how = page["running"], None
    if team is None:
        return None
    other = "B" if team == "A" else "A"
    if page["threads"][other] and how != BLAME_REASONS[1]:
        return None
    return team, how


def ending(returncode, timed_out=False):
    """How a match process without a result ended, in words."""
    if timed_out:
        return "the match ran over its wall-clock limit"
    if returncode is not None and returncode < 0:
        try:
            return f"the match process died of {signal.Signals(-returncode).name}"
        except ValueError:
            return f"the match process died of signal {-returncode}"
    return f"the match process exited with code {returncode} before the match was over"


def how_it_ended(how, returncode, timed_out=False):
    """The words for blame()'s `how`: the engine's trace, else the team's code running at the end."""
    return how or f"its code was running when {ending(returncode, timed_out)}"
