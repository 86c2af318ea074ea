"""Value types shared by bots and the engine.

Bots import these names (``from velim import Position, Direction, ...``); the
engine imports the same module in every unit interpreter and converts its own
values into these types. The engine sets one more attribute, ``Controller``,
when it prepares an interpreter for a unit.

This module is imported once per unit, before every bot's own code, so it
imports nothing at all: its enumerations are built on the small base below
instead of the standard ``enum`` module, whose import alone cost more than
the rest of this module.
"""

__all__ = [
    "Team",
    "Direction",
    "Environment",
    "ResourceType",
    "EntityType",
    "Position",
    "GameError",
]


_MappingProxy = type(type.__dict__)


class _EnumerationType(type):
    """The class of the enumerations: members by attribute, by value and by name, in order.

    Members are the class body's public names bound to strings, made once
    when the class is made. They behave as members of the standard ``enum``
    module do: ``Team("a")`` and ``Team["A"]`` give ``Team.A``, iteration
    follows the definition, members cannot be reassigned or deleted, and
    an enumeration with members cannot be subclassed.
    """

    def __new__(meta, name, bases, namespace):
        for base in bases:
            if getattr(base, "_member_names_", None):
                raise TypeError(f"<enum {name!r}> cannot extend {base!r}")
        declared = [(key, value) for key, value in namespace.items()
                    if not key.startswith("_") and isinstance(value, str)]
        for key, _ in declared:
            del namespace[key]
        namespace.setdefault("__slots__", ())
        cls = super().__new__(meta, name, bases, namespace)
        by_name = {}
        by_value = {}
        for order, (key, value) in enumerate(declared):
            member = object.__new__(cls)
            object.__setattr__(member, "_name_", key)
            object.__setattr__(member, "_value_", value)
            object.__setattr__(member, "_sort_order_", order)
            type.__setattr__(cls, key, member)
            by_name[key] = member
            by_value.setdefault(value, member)
        type.__setattr__(cls, "_member_names_", tuple(by_name))
        type.__setattr__(cls, "_member_map_", by_name)
        type.__setattr__(cls, "_value2member_map_", by_value)
        type.__setattr__(cls, "_members_", tuple(by_name.values()))
        type.__setattr__(cls, "_members_proxy_", _MappingProxy(by_name))
        return cls

    def __call__(cls, value):
        try:
            return cls._value2member_map_[value]
        except (KeyError, TypeError):
            pass
        if value.__class__ is cls:
            return value
        raise ValueError(f"{value!r} is not a valid {cls.__qualname__}")

    def __getitem__(cls, name):
        return cls._member_map_[name]

    def __iter__(cls):
        return iter(cls._members_)

    def __reversed__(cls):
        return reversed(cls._members_)

    def __len__(cls):
        return len(cls._members_)

    def __bool__(cls):
        return True

    def __contains__(cls, value):
        if value.__class__ is cls:
            return True
        try:
            return value in cls._value2member_map_
        except TypeError:
            return False

    @property
    def __members__(cls):
        return cls._members_proxy_

    def __repr__(cls):
        return f"<enum {cls.__name__!r}>"

    def __setattr__(cls, name, value):
        if name in cls.__dict__.get("_member_map_", ()):
            raise AttributeError(f"cannot reassign member {name!r}")
        super().__setattr__(name, value)

    def __delattr__(cls, name):
        if name in cls.__dict__.get("_member_map_", ()):
            raise AttributeError(f"{cls.__name__!r} cannot delete member {name!r}.")
        super().__delattr__(name)


class _Enumeration(metaclass=_EnumerationType):
    """A member of an enumeration: ``name``, ``value``, compared by identity, immutable."""

    __slots__ = ("_name_", "_value_", "_sort_order_", "__weakref__")

    @property
    def name(self):
        return self._name_

    @property
    def value(self):
        return self._value_

    def __repr__(self):
        return f"<{self.__class__.__name__}.{self._name_}: {self._value_!r}>"

    def __str__(self):
        return f"{self.__class__.__name__}.{self._name_}"

    def __format__(self, format_spec):
        return str.__format__(str(self), format_spec)

    def __hash__(self):
        return hash(self._name_)

    def __reduce_ex__(self, protocol):
        return self.__class__, (self._value_,)

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __setattr__(self, name, value):
        raise AttributeError(f"{self.__class__!r} cannot set attribute {name!r}")

    def __delattr__(self, name):
        raise AttributeError(f"{self.__class__!r} cannot delete attribute {name!r}")

class Team(_Enumeration):
    """The two sides of a match. Team A is listed first everywhere."""

    A = "a"
    B = "b"

    def opponent(self):
        """The other team."""
        return Team.B if self is Team.A else Team.A


# (dx, dy) per direction, in engine code order; y grows towards the south.
_DELTAS = ((0, -1), (1, -1), (1, 0), (1, 1), (0, 1), (-1, 1), (-1, 0), (-1, -1), (0, 0))


class Direction(_Enumeration):
    """The eight compass directions, clockwise from NORTH, and CENTRE.

    North is towards smaller ``y``. Only NORTH, EAST, SOUTH and WEST are
    cardinal; builder bots move and build conveyors in cardinal directions.
    """

    NORTH = "north"
    NORTHEAST = "northeast"
    EAST = "east"
    SOUTHEAST = "southeast"
    SOUTH = "south"
    SOUTHWEST = "southwest"
    WEST = "west"
    NORTHWEST = "northwest"
    CENTRE = "centre"

    def delta(self):
        """The step ``(dx, dy)`` of this direction; ``(0, 0)`` for CENTRE."""
        return _DELTAS[_DIRECTION_INDEX[self]]

    def opposite(self):
        """The direction pointing the other way; CENTRE stays CENTRE."""
        if self is Direction.CENTRE:
            return self
        return _COMPASS[(_DIRECTION_INDEX[self] + 4) % 8]

    def rotate_left(self):
        """The next compass direction anticlockwise (45 degrees); CENTRE stays CENTRE."""
        if self is Direction.CENTRE:
            return self
        return _COMPASS[(_DIRECTION_INDEX[self] + 7) % 8]

    def rotate_right(self):
        """The next compass direction clockwise (45 degrees); CENTRE stays CENTRE."""
        if self is Direction.CENTRE:
            return self
        return _COMPASS[(_DIRECTION_INDEX[self] + 1) % 8]

    def is_cardinal(self):
        """True for NORTH, EAST, SOUTH and WEST only."""
        return self in _CARDINALS


_COMPASS = tuple(Direction)[:8]
_DIRECTION_INDEX = {d: i for i, d in enumerate(Direction)}
_CARDINALS = frozenset((Direction.NORTH, Direction.EAST, Direction.SOUTH, Direction.WEST))
_DIRECTION_BY_DELTA = {_DELTAS[i]: d for d, i in _DIRECTION_INDEX.items()}


class Environment(_Enumeration):
    """What a tile is made of."""

    EMPTY = "empty"
    WALL = "wall"
    ORE_TITANIUM = "ore_titanium"


class ResourceType(_Enumeration):
    """The game's one resource."""

    TITANIUM = "titanium"


class EntityType(_Enumeration):
    """Every kind of entity. Units take turns; the rest are buildings only."""

    BUILDER_BOT = "builder_bot"
    CORE = "core"
    GUNNER = "gunner"
    SENTINEL = "sentinel"
    LAUNCHER = "launcher"
    CONVEYOR = "conveyor"
    SPLITTER = "splitter"
    HARVESTER = "harvester"
    BARRIER = "barrier"


class Position:
    """A tile coordinate: ``x`` grows east, ``y`` grows south, (0, 0) is the north-west corner.

    Positions are values: they compare equal, hash and order like the tuple
    ``(x, y)`` (x first), so they work as dict keys and in sets, and unpack
    as ``x, y = position``. Treat them as immutable: assigning to ``x`` or
    ``y`` of a position held in a set or dict breaks that container.
    """

    # The engine builds one of these for every position it returns, so
    # construction is a plain two-slot __init__ and nothing more: a frozen
    # class or a tuple subclass costs about twice as much per position.
    __slots__ = ("x", "y")

    def __init__(self, x, y):
        self.x = x
        self.y = y

    def __repr__(self):
        return f"Position({self.x}, {self.y})"

    def __eq__(self, other):
        if other.__class__ is Position:
            return self.x == other.x and self.y == other.y
        return NotImplemented

    def __ne__(self, other):
        if other.__class__ is Position:
            return self.x != other.x or self.y != other.y
        return NotImplemented

    def __hash__(self):
        return hash((self.x, self.y))

    def __lt__(self, other):
        if other.__class__ is Position:
            return (self.x, self.y) < (other.x, other.y)
        return NotImplemented

    def __le__(self, other):
        if other.__class__ is Position:
            return (self.x, self.y) <= (other.x, other.y)
        return NotImplemented

    def __gt__(self, other):
        if other.__class__ is Position:
            return (self.x, self.y) > (other.x, other.y)
        return NotImplemented

    def __ge__(self, other):
        if other.__class__ is Position:
            return (self.x, self.y) >= (other.x, other.y)
        return NotImplemented

    def __iter__(self):
        return iter((self.x, self.y))

    def __reduce__(self):
        return (Position, (self.x, self.y))

    def add(self, direction):
        """The position one step away in ``direction``."""
        dx, dy = _DELTAS[_DIRECTION_INDEX[direction]]
        return Position(self.x + dx, self.y + dy)

    def distance_squared(self, other):
        """Squared Euclidean distance to ``other``, the measure every range in the game uses."""
        dx = self.x - other.x
        dy = self.y - other.y
        return dx * dx + dy * dy

    def direction_to(self, other):
        """The compass direction that points most nearly from here towards ``other``.

        Exact for the eight neighbours; for farther targets each axis is
        reduced to its sign, so a target two east and one north gives
        NORTHEAST. CENTRE when ``other`` is this position.
        """
        dx = other.x - self.x
        dy = other.y - self.y
        return _DIRECTION_BY_DELTA[((dx > 0) - (dx < 0), (dy > 0) - (dy < 0))]


class GameError(Exception):
    """Raised by a Controller action that the game refuses, with a text saying why."""
