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
                KEPT.append(bytes(200))
        except MemoryError:
            print("small objects refused: MemoryError")
        # Popping allocates nothing, where a slice's deletion would.
        for _ in range(len(KEPT) // 10):
            KEPT.pop()
