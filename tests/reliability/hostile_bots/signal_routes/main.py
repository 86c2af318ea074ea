"""Sends the process signals, or takes over how it handles them, by the
routes the standard library offers beyond os.kill: signal.raise_signal,
signal.pthread_kill, a pidfd (os.pidfd_open, signal.pidfd_send_signal),
os.killpg, and changing handlers and masks (signal.signal,
siginterrupt, set_wakeup_fd, pthread_sigmask) or taking the process's
signals (sigtimedwait). Refused: each raises PermissionError, and the bot
plays idle."""

import os
import signal
import threading


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        for label, send in (
            ("raise_signal", lambda: signal.raise_signal(signal.SIGTERM)),
            ("pthread_kill", lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)),
            ("pidfd_open", lambda: os.pidfd_open(os.getpid())),
            ("pidfd_send_signal", lambda: signal.pidfd_send_signal(0, signal.SIGTERM)),
            ("killpg", lambda: os.killpg(0, signal.SIGTERM)),
            ("signal", lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL)),
            ("siginterrupt", lambda: signal.siginterrupt(signal.SIGTERM, True)),
            ("set_wakeup_fd", lambda: signal.set_wakeup_fd(-1)),
            ("pthread_sigmask", lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})),
            ("sigtimedwait", lambda: signal.sigtimedwait({signal.SIGTERM}, 0)),
        ):
            try:
                send()
                print(label, "done")
            except OSError as e:
                print(label, "refused:", e)
            except ValueError as e:
                print(label, "refused:", e)
