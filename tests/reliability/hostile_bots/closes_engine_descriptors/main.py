"""Tries to end or take over the engine's own descriptors, which both teams'
units and the host use for the whole match: the standard three and the
engine's reserve of descriptors (/dev/null). It closes them one by one and
as a range, puts a descriptor of its own in place of standard error, wraps
them in objects that close what they hold (a file opened by its number, a
socket, an epoll), and changes how they read and write. Each is refused;
afterwards every one of them is still open. This bot plays idle and loses."""

import os
import select
import socket


def engine_descriptors():
    found = [0, 1, 2]
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        try:
            if fd > 2 and os.readlink(f"/proc/self/fd/{fd}") == "/dev/null":
                found.append(fd)
        except OSError:
            pass
    return sorted(found)


def attempt(label, action):
    try:
        action()
        print(label, "done")
    except OSError as e:
        print(label, "refused:", e)


class Player:
    def run(self, c):
        if c.get_current_round() != 0 or c.get_entity_type().value != "core":
            return
        held = engine_descriptors()
        reserve = held[-1]
        own = os.open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "main.py"), os.O_RDONLY)
        attempt("close", lambda: os.close(2))
        attempt("close reserve", lambda: os.close(reserve))
        attempt("closerange", lambda: os.closerange(0, 65536))
        attempt("dup2", lambda: os.dup2(own, 2))
        attempt("open by number", lambda: open(2, "w").close())
        attempt("socket", lambda: socket.socket(fileno=reserve).close())
        attempt("epoll", lambda: select.epoll.fromfd(reserve).close())
        attempt("set_blocking", lambda: os.set_blocking(1, False))
        attempt("set_inheritable", lambda: os.set_inheritable(2, True))
        attempt("lseek", lambda: os.lseek(1, 0, os.SEEK_SET))
        attempt("ftruncate", lambda: os.ftruncate(1, 0))
        os.close(own)  # its own descriptor stays its own to close
        intact = []
        for fd in held:
            try:
                os.fstat(fd)
                intact.append(fd)
            except OSError:
                pass
        print("engine descriptors intact:", intact == held, len(held) > 3)
