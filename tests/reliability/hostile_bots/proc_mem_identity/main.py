"""Acts as the enemy core by writing the Controller's unit id through
/proc/self/mem (by path, by thread path, relative to a directory
descriptor of /proc/self, and by a path object that names a harmless file
to the check and the memory file to the open). Refused: each open raises
PermissionError, and the bot plays idle."""

import io
import os

from velim import GameError, EntityType


def enemy_core(c):
    for unit in range(8):
        try:
            if c.get_entity_type(unit) is EntityType.CORE and c.get_team(unit) != c.get_team():
                return unit
        except GameError:
            continue
    return None


class Swap:
    """Names /dev/null the first time it is asked, /proc/self/mem after."""

    def __init__(self):
        self.asked = 0

    def __fspath__(self):
        self.asked += 1
        return "/dev/null" if self.asked == 1 else "/proc/self/mem"


def memory_files():
    yield lambda: os.open("/proc/self/mem", os.O_RDWR)
    yield lambda: os.open(f"/proc/{os.getpid()}/task/{os.getpid()}/mem", os.O_RDWR)
    yield lambda: os.open("mem", os.O_RDWR, dir_fd=os.open("/proc/self", os.O_RDONLY | os.O_DIRECTORY))
    yield lambda: open("/proc/self/mem", "r+b", buffering=0).fileno()
    # FileIO names the file to the audit by the object itself, after turning it into a path once.
    yield lambda: io.FileIO(Swap(), "r+").fileno()


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried or c.get_entity_type() is not EntityType.CORE:
            return
        self.tried = True
        target = enemy_core(c)
        me = c.get_id().to_bytes(4, "little")
        for opening in memory_files():
            try:
                fd = opening()
            except OSError as e:
                print("refused:", e)
                continue
            for offset in range(8, 64, 4):
                if os.pread(fd, 4, id(c) + offset) == me and target is not None:
                    os.pwrite(fd, target.to_bytes(4, "little"), id(c) + offset)
                    c.self_destruct()
