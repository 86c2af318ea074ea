"""The team store: how the starter's units talk to each other.

Each unit runs alone in its own interpreter; the 16 store slots of the team
are the only thing they share. A write becomes visible to every unit of the
team at the start of the next round. Values are unsigned 32-bit integers, so
positions are packed with `pack` (0 always means "nothing").
"""

OUR_CORE = 0        # anchor of our core (written by the core every round)
ENEMY_CORE = 1      # anchor of the enemy core once a unit has seen it
MODE = 2            # ECONOMY or ATTACK (written by the core)
HARVESTERS = 3      # harvesters our builder bots have built (roughly: two built in one round count once)
THREAT = 4          # an enemy near our core, with the round it was seen
SPAWNED = 5         # builder bots the core has spawned (a new bot's number)
NOT_THERE = 6       # bit i set: symmetric guess i of the enemy core is wrong
AMMO_WANTED = 7     # last round in which a turret had a target but no ammo
CLAIMS = 8          # slots 8..15: ore tiles being worked on, one slot per builder bot
CLAIM_SLOTS = 8

ECONOMY, ATTACK = 0, 1


def pack(p, stamp=0):
    """(x, y) and an optional round number in one store value; never 0."""
    return ((stamp & 0xFFFF) << 16) | ((p[1] + 1) << 8) | (p[0] + 1)


def unpack(value):
    """(position, stamp) of a packed value, or (None, 0) for an empty slot."""
    if not value & 0xFFFF:
        return None, 0
    return ((value & 0xFF) - 1, ((value >> 8) & 0xFF) - 1), value >> 16


def position(c, slot):
    return unpack(c.read_store(slot))[0]


def claimed_ore(c, mine):
    """Ore tiles that other builder bots have claimed; `mine` is this bot's own slot."""
    tiles = set()
    for slot in range(CLAIMS, CLAIMS + CLAIM_SLOTS):
        if slot != mine:
            p = position(c, slot)
            if p is not None:
                tiles.add(p)
    return tiles
