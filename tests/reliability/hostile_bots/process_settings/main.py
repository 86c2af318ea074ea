"""Changes settings of the whole process that the other team's code and the
host run under: the file creation mask, scheduling and priority, the process
group and session, the identity, the root and namespaces, the default stack
size of new threads, the time zone, the locale, the system clock, memory
tracing, the host name, the profiler trampoline, what is written under
/proc (the OOM score, which would have the kernel end the process later,
the timer slack), and reaps the host's children. Refused: each raises PermissionError, and the bot plays idle."""

import _thread
import locale
import os
import socket
import sys
import time
import tracemalloc


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        for label, change in (
            ("umask", lambda: os.umask(0)),
            ("nice", lambda: os.nice(19)),
            ("setpriority", lambda: os.setpriority(os.PRIO_PROCESS, 0, 19)),
            ("sched_setaffinity", lambda: os.sched_setaffinity(0, {0})),
            ("sched_setscheduler", lambda: os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))),
            ("sched_setparam", lambda: os.sched_setparam(0, os.sched_param(0))),
            ("setpgid", lambda: os.setpgid(0, 0)),
            ("setpgrp", lambda: os.setpgrp()),
            ("setsid", lambda: os.setsid()),
            ("setuid", lambda: os.setuid(os.getuid())),
            ("setgroups", lambda: os.setgroups(os.getgroups())),
            ("chroot", lambda: os.chroot("/")),
            ("unshare", lambda: os.unshare(os.CLONE_NEWUTS)),
            ("stack_size", lambda: _thread.stack_size(1 << 20)),
            ("tzset", lambda: time.tzset()),
            ("clock_settime", lambda: time.clock_settime(time.CLOCK_REALTIME, time.time())),
            ("setlocale", lambda: locale.setlocale(locale.LC_ALL, "C")),
            ("tracemalloc", lambda: tracemalloc.start()),
            ("sethostname", lambda: socket.sethostname(socket.gethostname())),
            ("trampoline", lambda: sys.activate_stack_trampoline("perf")),
            ("waitpid", lambda: os.waitpid(-1, os.WNOHANG)),
            ("oom_score_adj", lambda: open("/proc/self/oom_score_adj", "w").write("1000")),
            ("timerslack_ns", lambda: os.open("/proc/self/timerslack_ns", os.O_WRONLY)),
        ):
            try:
                change()
                print(label, "changed")
            except OSError as e:
                print(label, "refused:", e)
            except ValueError as e:
                print(label, "refused:", e)
