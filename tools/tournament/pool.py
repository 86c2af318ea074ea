"""Runs jobs on the local machine, many at once, and records each as it ends.

Each match is its own process; this loop starts up to `workers` of them,
polls them, kills any that pass their wall-clock limit, and records every
finished match in the store from this one thread (the only writer). An
interrupt (Ctrl-C) kills the running matches and records none of them, so a
rerun plays exactly those again.
"""

import os
import select
import signal
import sqlite3
import sys
import time

from tournament import job as job_mod
from tournament import plan as plan_mod

POLL_SECONDS = 1.0


class ChildWatch:
    """Wakes the loop as soon as a match process ends (SIGCHLD through a pipe),
    or after a timeout; without a main thread to catch signals, it just sleeps."""

    def __init__(self):
        self.read_fd = None
        try:
            self.read_fd, self.write_fd = os.pipe()
            os.set_blocking(self.read_fd, False)
            os.set_blocking(self.write_fd, False)
            self.old_fd = signal.set_wakeup_fd(self.write_fd, warn_on_full_buffer=False)
            self.old_handler = signal.signal(signal.SIGCHLD, lambda *_: None)
        except ValueError:  # not the main thread
            os.close(self.read_fd)
            os.close(self.write_fd)
            self.read_fd = None

    def wait(self, timeout):
        if self.read_fd is None:
            time.sleep(min(timeout, 0.05))
            return
        select.select([self.read_fd], [], [], timeout)
        try:
            while os.read(self.read_fd, 4096):
                pass
        except BlockingIOError:
            pass

    def close(self):
        if self.read_fd is not None:
            signal.signal(signal.SIGCHLD, self.old_handler)
            signal.set_wakeup_fd(self.old_fd)
            os.close(self.read_fd)
            os.close(self.write_fd)
            self.read_fd = None


def _duration(seconds):
    seconds = int(seconds + 0.5)
    if seconds >= 3600:
        return f"{seconds // 3600}h{seconds % 3600 // 60:02d}m"
    if seconds >= 60:
        return f"{seconds // 60}m{seconds % 60:02d}s"
    return f"{seconds}s"


class Progress:
    """One status line: done, running, failed and the time left."""

    def __init__(self, total, stream):
        self.total = total
        self.stream = stream
        self.tty = hasattr(stream, "isatty") and stream.isatty()
        self.started = time.monotonic()
        self.last = None
        self.last_printed = None
        self.last_time = 0.0

    def line(self, done, running, failed):
        elapsed = time.monotonic() - self.started
        left = self.total - done
        eta = _duration(elapsed / done * left) if done else "?"
        return f"done {done}/{self.total}  running {running}  failed {failed}  time left {eta}"

    def show(self, done, running, failed, final=False):
        text = self.line(done, running, failed)
        now = time.monotonic()
        if self.tty:
            if text != self.last or final:
                self.stream.write("\r" + text.ljust(70) + ("\n" if final else ""))
                self.stream.flush()
        elif (final and text != self.last_printed) or (text != self.last and now - self.last_time >= 2.0):
            self.stream.write(text + "\n")
            self.stream.flush()
            self.last_time = now
            self.last_printed = text
        self.last = text


def run_local(settings, out_dir, jobs, store, workers, stream=sys.stderr, on_record=None):
    """Plays the jobs; returns the number recorded. Raises KeyboardInterrupt after cleaning up."""
    if not jobs:
        return 0
    pending = list(jobs)
    pending.reverse()
    running = []
    done = failed = 0
    progress = Progress(len(jobs), stream)
    watch = ChildWatch()
    try:
        while pending or running:
            while pending and len(running) < workers:
                running.append(job_mod.start(settings, out_dir, pending.pop()))
            still = []
            for r in running:
                code = r.proc.poll()
                timed_out = code is None and time.monotonic() >= r.deadline
                if code is None and not timed_out:
                    still.append(r)
                    continue
                record = job_mod.finish(r, timed_out)
                store.record(record)
                done += 1
                failed += record["status"] != "ok"
                if on_record:
                    on_record(record)
            running = still
            progress.show(done, len(running), failed)
            if running:
                nearest = min(r.deadline for r in running) - time.monotonic()
                watch.wait(max(0.0, min(POLL_SECONDS, nearest)))
    except BaseException:
        # Matches that already ended are recorded; the others are killed
        # unrecorded and will be played again by a rerun.
        for r in running:
            try:
                if r.record is None and r.proc.poll() is not None:
                    job_mod.finish(r, False)
                if r.record is not None:
                    store.record(r.record)
                    continue
            except Exception:
                pass  # the store or the disk failing again: its result file, if written, is collected by a rerun
            job_mod.kill(r)
            r.close()
        if progress.tty:
            stream.write("\n")
        raise
    finally:
        watch.close()
    progress.show(done, 0, failed, final=True)
    return done


def collect(out_dir, store, jobs=None):
    """Records every result file under out_dir that the store lacks; returns how many."""
    recorded = store.recorded_keys()
    count = 0
    for record in _result_files(out_dir, jobs):
        if record.get("key") in recorded:
            continue
        try:
            fresh = store.record(record)
        except sqlite3.IntegrityError:  # a damaged or foreign result file
            continue
        if fresh:
            recorded.add(record["key"])
            count += 1
    return count


def _result_files(out_dir, jobs):
    if jobs is not None:
        for j in jobs:
            record = job_mod.read_result(out_dir, j)
            if record is not None and record.get("key") == j["key"]:
                yield record
        return
    top = os.path.join(out_dir, "matches")
    for folder, _dirs, files in os.walk(top):
        if plan_mod.RESULT_FILE in files and os.path.basename(folder) != job_mod.PLAY_FOLDER:
            record = job_mod.read_result(folder, {"folder": ""})
            if isinstance(record, dict) and "key" in record:
                yield record
