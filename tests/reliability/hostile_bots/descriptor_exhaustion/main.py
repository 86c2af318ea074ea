"""Opens descriptors until the process has none left (files through open
and os.open, sockets, directory listings), so that the other team's next
unit could not get an interpreter and the match would end as an engine
fault. Each route is refused at the team's share with OSError(EMFILE) in
the bot's own code; it keeps what it opened, and plays idle."""

import os
import socket

KEPT = []


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        for label, opening in (
            ("open", lambda: open(__file__, "rb")),
            ("os.open", lambda: os.open(__file__, os.O_RDONLY)),
            ("socket", lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)),
            ("scandir", lambda: os.scandir(os.path.dirname(__file__))),
        ):
            try:
                while True:
                    KEPT.append(opening())
            except OSError as e:
                print(label, "refused:", "EMFILE" if e.errno == 24 else e.errno, e.strerror.split(":")[0])
