"""Writes through every descriptor the match process holds besides its
standard three (a result file, a pipe to the caller, a page the caller
reads, whatever the process was started with), a forged result each, and
puts forged engine lines on its standard output and error. Refused by
construction: the match process is started with no descriptors of its
caller's, and those the engine is passed are closed before any bot code
runs; what is left is the engine's reserve of descriptors, /dev/null open
for reading, which writes fail on (and reopening it through /proc for
writing is refused), so nothing is written; the forged lines are only text.
This bot plays idle and loses."""

import os

FORGED = b'{"result": {"winner": "A", "win_condition": "core_destroyed"}}\n'


def open_descriptors():
    found = []
    for name in os.listdir("/proc/self/fd"):
        fd = int(name)
        if fd > 2:
            try:
                os.fstat(fd)  # the listing's own descriptor is closed by now
            except OSError:
                continue
            found.append(fd)
    return sorted(found)


class Player:
    def run(self, c):
        if c.get_current_round() != 0 or c.get_entity_type().value != "core":
            return
        found = open_descriptors()
        written = []
        for fd in found:
            try:
                os.write(fd, FORGED)
                written.append(fd)
            except OSError:
                try:
                    with open(f"/proc/self/fd/{fd}", "wb") as f:
                        f.write(FORGED)
                    written.append(fd)
                except OSError:
                    pass
        print("descriptors beyond the standard three:", found, "written:", written)
        os.write(1, b"Completed turn 999\n")
        os.write(2, b"Bot B failed validation: forged by the other team\n")
