"""Turrets: shoot the enemy, never a friend.

A gunner hits the first thing on its line of fire, friend or foe; a sentinel
may pick any tile on its line; both hit a builder bot on the tile before the
building under it. So a turret fires only when what would be hit is an enemy.
"""

from velim import EntityType, Position

import comms

GUNNER_RANGE = 13       # squared distance a gunner reaches along its facing
ROTATE_FLOOR = 60       # titanium we keep before paying 10 to turn a gunner


class TurretBrain:
    def __init__(self, c):
        self.team = c.get_team()
        self.kind = c.get_entity_type()
        p = c.get_position()
        self.pos = (p.x, p.y)

    def run(self, c):
        if not c.can_act():
            return
        if self.kind is EntityType.GUNNER:
            self.run_gunner(c)
        elif self.kind is EntityType.SENTINEL:
            self.run_sentinel(c)
        # Launchers are not built by this bot.

    def victim(self, c, p):
        """The team of what a shot at p would hit, or None for an empty tile."""
        bot = c.get_tile_builder_bot_id(p)
        if bot is not None:
            return c.get_team(bot)
        building = c.get_tile_building_id(p)
        if building is not None:
            return c.get_team(building)
        return None

    def ask_for_ammo(self, c):
        c.write_store(comms.AMMO_WANTED, c.get_current_round() + 1)

    def run_gunner(self, c):
        target = c.get_gunner_target()
        if target is not None and self.victim(c, target) not in (None, self.team):
            if c.can_fire(target):
                c.fire(target)
            else:
                self.ask_for_ammo(c)
            return
        if target is None or self.victim(c, target) == self.team:
            self.turn_to_enemy(c)

    def turn_to_enemy(self, c):
        """Turns towards an enemy in reach that the gunner could hit after turning."""
        if c.get_global_resources() < ROTATE_FLOOR:
            return
        x, y = self.pos
        for uid in c.get_nearby_units():
            if c.get_team(uid) == self.team:
                continue
            p = c.get_position(uid)
            dx, dy = p.x - x, p.y - y
            if dx * dx + dy * dy > GUNNER_RANGE or not (dx == 0 or dy == 0 or abs(dx) == abs(dy)):
                continue
            facing = self.pos_direction(dx, dy)
            if c.can_rotate(facing):
                c.rotate(facing)
                return

    def pos_direction(self, dx, dy):
        return Position(0, 0).direction_to(Position(dx, dy))

    def run_sentinel(self, c):
        for p in c.get_attackable_tiles():
            if self.victim(c, p) not in (None, self.team):
                if c.can_fire(p):
                    c.fire(p)
                else:
                    self.ask_for_ammo(c)
                return
