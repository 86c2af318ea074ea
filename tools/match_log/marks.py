"""Reads the engine's standard error, tagged by its turn marks.

A host that gives the engine a token (VELIM_TURN_MARKS_FD, see the engine's
runner/turn_marks.h) gets a mark line before each unit's turn, before the
traceback of an exception that ends a unit, after a turn that ran out of
time, at each round's end and when a unit's sandbox ends. `StderrLog` takes
that stream a line at a time, says what to show for each line (the text with
its tag, marks removed) and keeps the entries of the match's log: a unit's
tracebacks, its turns that ran out of time, its failed initialisation, the
rest of what it wrote to stderr, and the engine's lines about it.
"""

import os
import re
import secrets

TOKEN_VARIABLE = "VELIM_TURN_MARKS_FD"
TEAMS = ("A", "B")
COUNTS = {"exception": "units_lost_to_exceptions", "out_of_time": "turns_out_of_time", "failed_init": "failed_inits"}
OUT_OF_TIME_TEXT = "ran out of time"

_ENGINE_LINE = re.compile(r"^\[runner\] unit (\d+)\b(.*)$")


def new_token():
    return secrets.token_hex(16)


def token_pipe(token):
    """A descriptor to hand to the engine's process (pass_fds) from which it reads the token.

    The whole token fits in the pipe's buffer, so the writing end is closed at once."""
    read_fd, write_fd = os.pipe()
    os.write(write_fd, token.encode("ascii"))
    os.close(write_fd)
    return read_fd


def empty_summary():
    return {team: {name: 0 for name in COUNTS.values()} for team in TEAMS}


class Span:
    """Whose text the stream carries now."""

    def __init__(self, what=None, round_=None, unit=None, team=None, kind=None):
        self.what, self.round, self.unit, self.team, self.kind = what, round_, unit, team, kind

    @property
    def tagged(self):
        return self.unit is not None

    def tag(self):
        return f"[round {self.round} unit {self.unit} {self.team} {self.kind}]"


class StderrLog:
    def __init__(self, token):
        self.mark = re.compile("\x1evelim-mark " + re.escape(token) +
                               r" (turn|raised|late|round_end|leftovers) (-?\d+) (-?\d+) ([AB-]) ([a-z_-]+)$")
        self.mark_start = "\x1evelim-mark " + token + " "
        self.span = Span()
        self.entries = []
        self.summary = empty_summary()

    def line(self, text):
        """Takes one line of the stream (without its line feed); returns the lines to show.

        A mark may follow a bot's unfinished line on the same line: the text
        before it is the earlier span's."""
        shown = []
        at = text.find(self.mark_start)
        while at >= 0:
            found = self.mark.match(text, at)
            if found is None:
                at = text.find(self.mark_start, at + 1)
                continue
            if at > 0:
                shown.extend(self._text(text[:at]))
            return shown + self._switch(*found.groups())
        return shown + self._text(text)

    def _switch(self, what, round_text, unit_text, team, kind):
        round_, unit = int(round_text), int(unit_text)
        self._open = False
        if what == "round_end":
            self.span = Span(what, round_)
            return []
        self.span = Span(what, round_, unit, team, kind)
        if what != "late":
            return []
        self._add("out_of_time", OUT_OF_TIME_TEXT + "\n")
        # Whatever follows is the rest of the same turn.
        self.span = Span("turn", round_, unit, team, kind)
        return [f"{self.span.tag()} {OUT_OF_TIME_TEXT}"]

    def _text(self, text):
        span = self.span
        if not span.tagged:
            return [text]
        engine = _ENGINE_LINE.match(text)
        if engine and int(engine.group(1)) == span.unit:
            what = "failed_init" if engine.group(2).startswith(" failed to init: ") else "engine"
            self._add(what, text + "\n", merge=False)
        else:
            self._add("exception" if span.what == "raised" else "stderr", text + "\n")
        return [f"{span.tag()} {text}"]

    def _add(self, what, text, merge=True):
        span = self.span
        last = self.entries[-1] if self.entries else None
        # A traceback or a run of stderr lines is one entry.
        if (merge and last and last["what"] == what and what in ("exception", "stderr")
                and (last["round"], last["unit"]) == (span.round, span.unit) and self._open):
            last["text"] += text
            return
        self.entries.append({"round": span.round, "unit": span.unit, "team": span.team, "kind": span.kind,
                             "what": what, "text": text})
        self._open = what in ("exception", "stderr")
        if what in COUNTS and span.team in TEAMS:
            self.summary[span.team][COUNTS[what]] += 1

    _open = False
