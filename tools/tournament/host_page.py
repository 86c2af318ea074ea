"""The host page: how the process that starts a match learns how it went.

The host creates the page (a sealable memfd of SIZE bytes) and hands its
descriptor to the match process, named in VARIABLE; the engine maps it
before any bot code runs, seals it against every other writer and closes the
descriptor (src/runner/host_page.h has the layout and why). The host reads
it when the match process is gone: nothing the bots print or write reaches
it, so it holds the result and, when there is none, whose code was running.

blame(page, returncode, timed_out) is the one rule both hosts follow to name
the team that ended a match without a result.
"""

import os
import signal
import struct
import time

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
# Signals that a thread's own execution raises (a fault, abort): a bot can
# cause them, and the engine traces them to the thread. Every other signal
# must be sent, which no bot code can do in the sandbox: a death by one that
# the engine did not trace came from outside (the kernel, an operator).
CAUSED_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
                  signal.SIGSYS}
# Over the CPU-time limit: like the wall-clock limit, the team whose steps
# used the clock.
CLOCK_SIGNALS = {signal.SIGXCPU}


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


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def died_of(page, returncode):
    """The signal the match process died of, or None when it exited.

    A negative code is a death by signal; through the sandbox a death shows
    as the status 128 + the signal, which an exit can have too. Where the
    page traces every exit, an untraced status of 129 to 192 is a death."""
    if returncode is None:
        return None
    if returncode < 0:
        return -returncode
    if page is not None and page.get("tracing") and page.get("ended") is None and 128 < returncode <= 128 + 64:
        return returncode - 128
    return None


def step_clock(page, now_ns=None):
    """Each team's time in its steps, in seconds, the current step's up to now_ns included; and the match's."""
    now_ns = time.monotonic_ns() if now_ns is None else now_ns
    steps = page.get("step_ns") or {}
    used = {t: steps.get(t, 0) / 1e9 for t in ("A", "B")}
    if page["running"] in used and page.get("step_start_ns"):
        used[page["running"]] += max(0, now_ns - page["step_start_ns"]) / 1e9
    start = page.get("match_start_ns")
    return used, max(0.0, (now_ns - start) / 1e9) if start else 0.0


def _by_the_clock(page, now_ns, what):
    """The team whose steps used the clock: more than the other's and at least half the match's."""
    used, total = step_clock(page, now_ns)
    team = max(used, key=used.get)
    other = "B" if team == "A" else "A"
    if used[team] <= used[other] or used[team] < total / 2:
        return None
    return team, f"its steps used {used[team]:.1f} s of the match's {total:.1f} s when {what}"


def blame(page, returncode=None, timed_out=False, now_ns=None):
    """(team, how) for the team that ended a match which has no result, or None when nobody can be named.

    In order: the engine's own trace of the end (a KeyboardInterrupt out of a
    unit's turn names its team whatever else ran; a signal raised in-process
    in a team's step names it while the other team has no threads); the
    thread that ended the process (its exit or its fault), traced to the team
    of its interpreter; for a stop at the wall-clock or CPU-time limit, the
    team whose steps used the clock, not the one that happens to run then
    (which a bot could aim); a death by a signal no bot code can send is
    nobody's. Otherwise, for a match process whose endings are not traced,
    the team whose code was running, as long as the other team started no
    thread (a thread runs while the other team's code is current).
    """
    if page is None or page["result"] is not None:
        return None
    team, how = page["blamed"], page["blame_reason"]
    if team is not None:
        other = "B" if team == "A" else "A"
        if how == BLAME_REASONS[1] or not page["threads"][other]:
            return team, how
    end = page.get("ended")
    if end is not None and end["by"] in ("A", "B"):
        if end["kind"] == "exit":
            return end["by"], f"its code ended the match process (exit status {end['value']})"
        return end["by"], f"its code crashed the match process ({_signal_name(end['value'])})"
    sig = died_of(page, returncode)
    if timed_out:
        return _by_the_clock(page, now_ns, "the match ran over its wall-clock limit")
    if sig in CLOCK_SIGNALS:
        return _by_the_clock(page, now_ns if now_ns is not None else (end or {}).get("ns"),
                             f"the match process died of {_signal_name(sig)} (its CPU-time limit)")
    if sig is not None and sig not in CAUSED_SIGNALS and page.get("tracing"):
        return None
    team = page["running"]
    if team is None:
        return None
    other = "B" if team == "A" else "A"
    if page["threads"][other]:
        return None
    return team, None


def engine_verdict(page, returncode):
    """True when the engine's own code ended the process with this status (traced: no bot code can pass for it),
    as it does with 10, 11 and 12 for a bot that failed or did not stop."""
    end = page.get("ended") if page else None
    return bool(page and page.get("tracing") and end and end["kind"] == "exit" and end["by"] == "engine"
                and end["value"] == returncode)


def nobodys_ending(page, returncode, wall_time):
    """What is known of an end that nobody is blamed for: the signal, when, and whose step ran."""
    sig = died_of(page, returncode)
    if sig is None:
        return None
    words = f"the match process died of {_signal_name(sig)} after {wall_time:.1f} s"
    running = page["running"] if page else None
    words += f", in team {running}'s step" if running else ", between steps"
    if sig not in CAUSED_SIGNALS and sig not in CLOCK_SIGNALS and page is not None and page.get("tracing"):
        words += " (no bot code can send it: played again by --retry-failed)"
    return words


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
