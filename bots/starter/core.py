"""The core: spawns builder bots, buys ammo, and decides when the team attacks."""

from velim import EntityType

import comms

TURRETS = (EntityType.GUNNER, EntityType.SENTINEL, EntityType.LAUNCHER)
# Builder bots wanted while building up the economy, and while attacking.
ECONOMY_BOTS, ATTACK_BOTS = 6, 14
ATTACK_ROUND = 320        # attack by this round whatever the economy looks like
RESERVE = 25              # titanium left for the builder bots' next harvester


class CoreBrain:
    def __init__(self, c):
        p = c.get_position()
        self.anchor = (p.x, p.y)
        self.team = c.get_team()
        self.spawned = 0
        self.mode = comms.ECONOMY
        self.titanium_after_turn = None
        self.delivering = False     # has a harvester's titanium reached us yet?

    def run(self, c):
        now = c.get_current_round()
        self.notice_income(c, now)
        c.write_store(comms.OUR_CORE, comms.pack(self.anchor))
        turrets, enemy = self.look(c)
        if enemy is not None:
            c.write_store(comms.THREAT, comms.pack(enemy, now + 1))
        self.choose_mode(c, now)
        self.buy_ammo(c, now, enemy is not None)
        if enemy is None or c.get_global_resources() >= 150:
            self.spawn(c, turrets)      # under attack, titanium goes to defence first
        self.titanium_after_turn = c.get_global_resources()

    def notice_income(self, c, now):
        # Between two of our turns other units only spend titanium; it grows
        # only through deliveries and through the passive income paid after
        # every fourth round. Growth after any other round is a delivery.
        before = self.titanium_after_turn
        if before is not None and not self.delivering:
            passive = 10 if (now - 1) & 3 == 3 else 0
            if c.get_global_resources() > before + passive:
                self.delivering = True

    def look(self, c):
        """Own turrets in sight, and the nearest enemy unit in sight (or None)."""
        turrets = 0
        enemy, best = None, 1 << 30
        for uid in c.get_nearby_units():
            kind = c.get_entity_type(uid)
            if c.get_team(uid) == self.team:
                turrets += kind in TURRETS
                continue
            pos = c.get_position(uid)
            d = (pos.x - self.anchor[0]) ** 2 + (pos.y - self.anchor[1]) ** 2
            if d < best:
                enemy, best = (pos.x, pos.y), d
        return turrets, enemy

    def choose_mode(self, c, now):
        # Attacking pays once our own economy runs: several harvesters and a
        # purse that keeps filling. By ATTACK_ROUND we attack anyway, so a
        # match never drifts to the round limit for want of trying.
        if self.mode == comms.ECONOMY:
            harvesters = c.read_store(comms.HARVESTERS)
            rich = harvesters >= 3 and c.get_global_resources() >= 250 and now >= 120
            if rich or now >= ATTACK_ROUND:
                self.mode = comms.ATTACK
                # Printed text lands in the replay, beside this unit's turn.
                print(f"attack: {harvesters} harvesters, {c.get_global_resources()} titanium")
        c.write_store(comms.MODE, self.mode)

    def buy_ammo(self, c, now, under_attack):
        # Ammo is shared by all our turrets, and the core can convert only
        # once per round. While enemies are at the core, keep a shot or two
        # ready but no more: the titanium left over finishes the conveyor
        # lines whose income pays for everything else (builder bots keep 10
        # titanium back for that shot). Otherwise buy a batch when a turret
        # asked for it recently.
        titanium, ammo = c.get_global_resources(), c.get_global_ammo()
        if under_attack:
            # One sentinel shot always ready; more once the economy runs.
            amount = min(titanium, (20 if self.delivering and titanium >= 40 else 10) - ammo)
        else:
            asked = c.read_store(comms.AMMO_WANTED)
            if not asked or now + 1 - asked > 3 or ammo >= 40:
                return
            amount = min(60, titanium - RESERVE)
        if amount > 0 and c.can_convert_ammo(amount):
            c.convert_ammo(amount)

    def spawn(self, c, turrets):
        bots = c.get_unit_count() - 1 - turrets
        wanted = ATTACK_BOTS if self.mode == comms.ATTACK else ECONOMY_BOTS
        # Every bot alive makes everything dearer (+20% each), so the first
        # rounds go to a few bots and the guard's sentinels.
        if c.get_current_round() < 40:
            wanted = min(wanted, 4)
        if bots >= wanted:
            return
        cost = c.get_builder_bot_cost()
        reserve = 0 if self.spawned < 3 else RESERVE
        if c.get_global_resources() < cost + reserve:
            return
        for p in self.spawn_tiles(c):
            if c.can_spawn(p):
                c.spawn_builder(p)
                self.spawned += 1
                c.write_store(comms.SPAWNED, self.spawned)
                return

    def spawn_tiles(self, c):
        """The ring around the core, the side facing the middle of the map first."""
        x, y = self.anchor
        middle = (c.get_map_width() / 2, c.get_map_height() / 2)
        ring = [(x + dx, y + dy) for dx in range(-1, 3) for dy in range(-1, 3)
                if not (0 <= dx <= 1 and 0 <= dy <= 1)]
        ring.sort(key=lambda p: (p[0] - middle[0]) ** 2 + (p[1] - middle[1]) ** 2)
        return ring
