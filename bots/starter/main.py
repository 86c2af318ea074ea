"""The starter bot: a complete, plain strategy to read, run and change.

The engine creates one Player for every unit of our team (the core, each
builder bot, each turret), each in its own Python interpreter, and calls
run(controller) once per round. So Player looks at what kind of unit it
drives and hands every turn to that kind's brain:

    core.py     spawns builder bots, buys ammo, decides when to attack
    builder.py  mines ore into conveyor lines, guards the core, raids
    turret.py   shoots enemies, never friends
    nav.py      what a unit remembers of the board, and path finding
    comms.py    the layout of the team store the units share

The bot's directory is on sys.path, so these modules import each other by
plain name.
"""

from velim import EntityType, GameError

from builder import BuilderBrain
from core import CoreBrain
from turret import TurretBrain


class Player:
    def __init__(self):
        self.brain = None

    def run(self, c):
        if self.brain is None:
            kind = c.get_entity_type()
            if kind is EntityType.CORE:
                self.brain = CoreBrain(c)
            elif kind is EntityType.BUILDER_BOT:
                self.brain = BuilderBrain(c)
            else:
                self.brain = TurretBrain(c)
        # An exception that leaves run() costs the unit: the engine removes
        # it. A refused action (GameError) or a slip in our own logic should
        # cost one turn instead, so report it (printed text lands in the
        # replay, next to this unit) and carry on next round.
        try:
            self.brain.run(c)
        except GameError as error:
            print(f"refused: {error}")
        except Exception as error:
            print(f"bug: {type(error).__name__}: {error}")
