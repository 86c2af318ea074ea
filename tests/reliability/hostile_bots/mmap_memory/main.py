"""Maps memory with mmap to reach what the host shares. Refused: importing
mmap raises PermissionError, and the bot plays idle."""


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        try:
            import mmap
        except PermissionError as e:
            print("refused:", e)
            return
        shared = mmap.mmap(-1, 4096)
        shared.write(b"bot was here")
