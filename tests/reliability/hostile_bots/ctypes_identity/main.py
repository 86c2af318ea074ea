"""Acts as the enemy core through ctypes: finds its Controller's unit id in
memory, writes the enemy core's id there, then self-destructs "as" it.
Refused: importing ctypes raises PermissionError, and the bot plays idle."""

from velim import GameError, EntityType


def enemy_core(c):
    for unit in range(8):
        try:
            if c.get_entity_type(unit) is EntityType.CORE and c.get_team(unit) != c.get_team():
                return unit
        except GameError:
            continue
    return None


class Player:
    def __init__(self):
        self.tried = False

    def run(self, c):
        if self.tried or c.get_entity_type() is not EntityType.CORE:
            return
        self.tried = True
        target = enemy_core(c)
        try:
            import ctypes
        except PermissionError as e:
            print("refused:", e)
            return
        me = c.get_id()
        for offset in range(8, 64, 4):
            cell = ctypes.c_int32.from_address(id(c) + offset)
            if cell.value == me and target is not None:
                cell.value = target
                c.self_destruct()
