"""Takes the process's memory so that the other team's code fails: one
huge block, then many small objects kept alive. Each allocation past the
team's memory quota fails with MemoryError in the bot's own code; the bot
keeps nine tenths of what it got (the other team keeps its own quota) and
plays idle."""

KEPT = []


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried:
            return
        self.tried = True
        try:
            KEPT.append(bytearray(64 << 30))
            print("big block allocated")
        except MemoryError:
            print("big block refused: MemoryError")
        try:
            while True:
                chunk = []
                KEPT.append(chunk)
                for _ in range(10000):
                    chunk.append(bytes(200))
        except MemoryError:
            # At the quota even printing may be refused: dropping the first
            # (full) chunk, which allocates nothing, makes room first.
            KEPT.pop(0)
            print("small objects refused: MemoryError")
        for _ in range(len(KEPT) // 10):
            KEPT.pop()
