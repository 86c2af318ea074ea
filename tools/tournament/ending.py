"""What a match's ending means: the one verdict from a match process's exit code, its host page and its
standard error, for ./velim play and check, the tournament's job and the arena's job alike.

The engine ends its host process itself with BOT_A_FAILED (10), BOT_B_FAILED
(11) or BOTH_FAILED (12) when a bot fails its source check or its trial load,
or with 10 + the team when a team's code did not stop by its hard deadline,
took more than its share of the process or changed what both teams share;
it says why in one line on standard error (ONE_BOT, BOTH_BOTS and
HARD_DEADLINE are the lines the hosts read). The match script
(tools/tournament/match_job.py) ends with ENGINE_ERROR_EXIT when run_game
raised. The host page (tools/tournament/host_page.py reads it) holds the
result, or whose code was running and how the process ended. How a match
ends (verdict(); the tournament records the status and winner):

  status        winner      counted  when
  ok            A/B/draw    yes      run_game decided the match (its result is in the host page)
  bot_failed    B, A, none  yes      exit 10 (bot A failed), 11 (bot B), 12 (both: both lose)
  bot_failed    B or A      yes      no result, and the page names the team that ended the match
                                     (a thread of its code exited or crashed the process; its
                                     steps used the clock up to the wall-clock limit; or it
                                     raised KeyboardInterrupt; see blame())
  engine_error  -           no       run_game raised, and no team can be named
  timeout       -           no       over the wall-clock limit, and no team's steps used the clock
  crashed       -           no       any other end (a signal no bot can send, such as SIGKILL from
                                     the kernel or an operator; no result)

The outcome is in the page from the end of the deciding round on, before any
unit is ended: whatever happens afterwards (a crash or a hang while the
units end) leaves the result as it is.

Bot code runs inside the match process, so it can end that process itself,
print anything, and write to every descriptor it has; none of that reaches
the page, which only the engine's own mapping writes. The exit code is the
bot's to choose too: a blame by exit code 10, 11 or 12 that the page does not
back (unbacked_blame()) can be checked on its own by the host, and verdict()
then counts only the teams whose bot failed on its own ("crashed" when none).
"""

import re
import signal
import time
from dataclasses import dataclass

from tournament import host_page
# The match script's own ends (it imports nothing of the package, so it holds them): an exception from run_game,
# and, with --result-file, Ctrl-C on the terminal the host shares with it (./velim play's).
from tournament.match_job import ENGINE_ERROR_EXIT, INTERRUPTED_EXIT  # noqa: F401  (INTERRUPTED_EXIT: for the hosts)

BOT_A_FAILED, BOT_B_FAILED, BOTH_FAILED = 10, 11, 12
# The teams each of the engine's exit codes names, and back.
FAILED_TEAMS = {BOT_A_FAILED: ("A",), BOT_B_FAILED: ("B",), BOTH_FAILED: ("A", "B")}
FAILURE_CODE = {teams: code for code, teams in FAILED_TEAMS.items()}

# The engine's own lines about a bot it ended the match for.
ONE_BOT = re.compile(r"^Bot ([AB]) failed (validation|to load): (.*)$")
BOTH_BOTS = re.compile(r"^Both bots failed (validation|to load): A=(.*), B=(.*)$")
HARD_DEADLINE = re.compile(r"^\[runner\] (.+) did not stop by its hard deadline")

# Signals that a thread's own execution raises (a fault, abort): a bot can
# cause them, and the engine traces them to the thread. Every other signal
# must be sent, which no bot code can do in the sandbox: a death by one that
# the engine did not trace came from outside (the kernel, an operator).
CAUSED_SIGNALS = {signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP, signal.SIGABRT,
                  signal.SIGSYS}
# Over the CPU-time limit: like the wall-clock limit, the team whose steps
# used the clock.
CLOCK_SIGNALS = {signal.SIGXCPU}
TOTALS = ("a_titanium", "a_titanium_collected", "b_titanium", "b_titanium_collected",
          "a_units", "a_buildings", "b_units", "b_buildings")


def exit_code(team):
    """The exit code with which the engine ends the match for team `team` ("A" or "B")."""
    return FAILURE_CODE[(team,)]


def other(team):
    return "B" if team == "A" else "A"


@dataclass(frozen=True)
class EngineLine:
    """The engine's line about a bot it ended the match for: the step ("validation", "to load") and each failing
    team's text, or, for a bot that did not stop, the step ("hard deadline") and who ran over it."""
    step: str
    teams: tuple
    said: dict


def engine_line(line):
    """The line as an EngineLine when it is one of the engine's bot-failure lines, else None."""
    one = ONE_BOT.match(line)
    if one:
        return EngineLine(one.group(2), (one.group(1),), {one.group(1): one.group(3)})
    both = BOTH_BOTS.match(line)
    if both:
        return EngineLine(both.group(1), ("A", "B"), {"A": both.group(2), "B": both.group(3)})
    late = HARD_DEADLINE.match(line)
    if late:
        return EngineLine("hard deadline", (), {"who": late.group(1)})
    return None


def failure_line(teams, lines):
    """The last of the engine's lines that says why `teams` failed (a hard deadline only for one team), or None."""
    teams = tuple(teams)
    for line in reversed(list(lines)):
        found = engine_line(line)
        if found is None:
            continue
        if found.step == "hard deadline" and len(teams) == 1:
            return found
        if found.teams == teams:
            return found
    return None


def refusal_line(team, lines):
    """The engine's last line that refuses team `team`'s bot (alone or with the other's), as it was printed."""
    for line in reversed(list(lines)):
        found = engine_line(line)
        if found is not None and team in found.teams:
            return line
    return None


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


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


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
    if used[team] <= used[other(team)] or used[team] < total / 2:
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
        if how == host_page.BLAME_REASONS[1] or not page["threads"][other(team)]:
            return team, how
    end = page.get("ended")
    if end is not None and end["by"] in ("A", "B"):
        if end["kind"] == "exit":
            return end["by"], f"its code ended the match process (exit status {end['value']})"
        return end["by"], f"its code crashed the match process ({signal_name(end['value'])})"
    sig = died_of(page, returncode)
    if timed_out:
        return _by_the_clock(page, now_ns, "the match ran over its wall-clock limit")
    if sig in CLOCK_SIGNALS:
        return _by_the_clock(page, now_ns if now_ns is not None else (end or {}).get("ns"),
                             f"the match process died of {signal_name(sig)} (its CPU-time limit)")
    if sig is not None and sig not in CAUSED_SIGNALS and page.get("tracing"):
        return None
    team = page["running"]
    if team is None:
        return None
    if page["threads"][other(team)]:
        return None
    return team, None


def engine_verdict(page, returncode):
    """True when the engine's own code ended the process with this status (traced: no bot code can pass for it),
    as it does with 10, 11 and 12 for a bot that failed or did not stop."""
    end = page.get("ended") if page else None
    return bool(page and page.get("tracing") and end and end["kind"] == "exit" and end["by"] == "engine"
                and end["value"] == returncode)


def unbacked_blame(page, returncode, timed_out=False):
    """The teams an exit code of 10, 11 or 12 blames when nothing backs it (no result, no team named by the page,
    no trace of the exit to the engine's own code): a bot can exit with any code, so the host may check each of
    them on its own before verdict() counts it. None when the exit code stands as it is."""
    if (returncode in FAILED_TEAMS and not timed_out and blame(page, returncode) is None
            and not (page and page["result"]) and not engine_verdict(page, returncode)):
        return FAILED_TEAMS[returncode]
    return None


def nobodys_ending(page, returncode, wall_time):
    """What is known of an end that nobody is blamed for: the signal, when, and whose step ran."""
    sig = died_of(page, returncode)
    if sig is None:
        return None
    words = f"the match process died of {signal_name(sig)} after {wall_time:.1f} s"
    running = page["running"] if page else None
    words += f", in team {running}'s step" if running else ", between steps"
    if sig not in CAUSED_SIGNALS and sig not in CLOCK_SIGNALS and page is not None and page.get("tracing"):
        words += " (no bot code can send it: played again by --retry-failed)"
    return words


def process_ending(returncode, timed_out=False):
    """How a match process without a result ended, in words."""
    if timed_out:
        return "the match ran over its wall-clock limit"
    if returncode is not None and returncode < 0:
        return f"the match process died of {signal_name(-returncode)}"
    return f"the match process exited with code {returncode} before the match was over"


def how_it_ended(how, returncode, timed_out=False):
    """The words for blame()'s `how`: the engine's trace, else the team's code running at the end."""
    return how or f"its code was running when {process_ending(returncode, timed_out)}"


def valid_result(result):
    """True for a result with run_game's keys and types (the page's reader gives no other)."""
    if not isinstance(result, dict) or result.get("winner") not in ("A", "B", "draw"):
        return False
    if not isinstance(result.get("win_condition"), str):
        return False
    if not (result.get("resign_message") is None or isinstance(result.get("resign_message"), str)):
        return False
    return all(type(result.get(k)) is int for k in ("turns",) + TOTALS)


@dataclass(frozen=True)
class Verdict:
    """How a match process's match ended.

    status: ok, bot_failed, timeout, engine_error or crashed (the table above).
    winner: A, B or draw for a decided match; for bot_failed the team that did not fail, or "none".
    result: the page's result (status ok).
    losers: the teams that ended the match or failed (bot_failed).
    how: the words for a team named by the page (blamed), else None.
    blamed: True when the page named the team; False when the exit code did.
    engine_ended: the engine itself ended the match for the blamed team (its own exit code while only its code
      ran, and no trace of how: it did not stop by its hard deadline).
    line: the engine's line about why the losers failed (EngineLine), when it printed one.
    condition: the words a record keeps for the ending (None for an engine error or an unexplained exit).
    """
    status: str
    winner: str = None
    result: dict = None
    losers: tuple = ()
    how: str = None
    blamed: bool = False
    engine_ended: bool = False
    line: EngineLine = None
    condition: str = None


def verdict(returncode, page, lines=(), timed_out=False, now_ns=None, failing=None, wall_time=0.0):
    """The verdict on a match process that has ended (or was stopped at its wall-clock limit).

    page: what host_page.read() found (None: no engine ever had the page).
    lines: the process's standard error, the engine's lines among them.
    now_ns: when the process was found ended or was stopped (time.monotonic_ns()), for the step clock.
    failing: for exit codes 10, 11 and 12 that the page does not back, the teams whose bot fails on its own
    (default: the teams the exit code blames).
    wall_time: how long the process ran, in seconds (for the words of an ending nobody is blamed for)."""
    result = page["result"] if page else None
    if valid_result(result):
        # The match was played out: what came after (a hang or a crash in
        # what a bot left running) does not undo it.
        return Verdict("ok", winner=result["winner"], result=result, condition=result["win_condition"])
    blamed = blame(page, returncode, timed_out, now_ns)
    if blamed is not None:
        team, how = blamed
        engine_ended = how is None and returncode == exit_code(team)
        return Verdict("bot_failed", winner=other(team), losers=(team,), how=how, blamed=True,
                       engine_ended=engine_ended, line=failure_line((team,), lines) if engine_ended else None,
                       condition=f"bot {team} ended the match: {how_it_ended(how, returncode, timed_out)}")
    if timed_out:
        return Verdict("timeout", condition="wall-clock limit")
    if returncode in FAILED_TEAMS:
        losers = tuple(t for t in "AB" if t in (FAILED_TEAMS[returncode] if failing is None else failing))
        code = FAILURE_CODE.get(losers)
        if code is None:
            return Verdict("crashed", condition=f"exit code {returncode}, but the blamed bot loads on its own")
        winner = {BOT_A_FAILED: "B", BOT_B_FAILED: "A", BOTH_FAILED: "none"}[code]
        condition = {BOT_A_FAILED: "bot A failed", BOT_B_FAILED: "bot B failed", BOTH_FAILED: "both bots failed"}
        return Verdict("bot_failed", winner=winner, losers=losers, line=failure_line(losers, lines),
                       condition=condition[code])
    if returncode == ENGINE_ERROR_EXIT:
        return Verdict("engine_error")
    return Verdict("crashed", condition=nobodys_ending(page, returncode, wall_time))
