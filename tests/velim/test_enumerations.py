"""velim's enumerations behave as the standard `enum` module's would, row by row.

Every probe runs on each velim enumeration and on an `enum.Enum` with the
same name, members and values, and the two outcomes are compared: results,
or the exception's type and text.
"""

import copy
import enum
import os
import pickle
import sys
import unittest
import weakref

sys.path.insert(0, os.path.join(os.environ["VELIM_ENGINE_ROOT"], "py"))

import velim  # noqa: E402

ENUMERATIONS = (velim.Team, velim.Direction, velim.Environment, velim.ResourceType, velim.EntityType)


def reference(cls):
    return enum.Enum(cls.__name__, [(m.name, m.value) for m in cls], module="velim")


def first(e):
    return next(iter(e))


def last(e):
    return list(e)[-1]


def assign_member(e):
    setattr(e, first(e).name, "x")


def delete_member(e):
    delattr(e, first(e).name)


def subclass(e):
    class Sub(e):  # noqa: F841
        pass


def replace_in_members(e):
    e.__members__["X"] = first(e)


# (probe, compare the exception's text too); each probe takes the enumeration.
PROBES = [
    (lambda e: [m.name for m in e], True),
    (lambda e: [m.value for m in e], True),
    (lambda e: [m.name for m in reversed(e)], True),
    (len, True),
    (lambda e: list(e.__members__), True),
    (lambda e: [(k, v.name) for k, v in e.__members__.items()], True),
    (lambda e: type(e.__members__).__name__, True),
    (replace_in_members, True),
    (lambda e: all(e(m.value) is m for m in e), True),
    (lambda e: all(e(m) is m for m in e), True),
    (lambda e: all(e[m.name] is m for m in e), True),
    (lambda e: all(getattr(e, m.name) is m for m in e), True),
    (lambda e: e("no such value"), True),
    (lambda e: e(first(e).name), True),
    (lambda e: e(3), True),
    (lambda e: e[[]], False),
    (lambda e: e([]), True),
    (lambda e: e["no_such_name"], True),
    (lambda e: e[first(e).value], True),
    (lambda e: e(), False),
    (lambda e: [repr(m) for m in e], True),
    (lambda e: [str(m) for m in e], True),
    (lambda e: [f"{m}|{m!s}|{m!r}|{m:>30}|{m:<4}" for m in e], True),
    (lambda e: ["%s %r" % (m, m) for m in e], True),
    (lambda e: format(first(e), "d"), True),
    (repr, True),
    (str, True),
    (lambda e: (e.__name__, e.__qualname__, e.__module__), True),
    (lambda e: [hash(m) == hash(m.name) for m in e], True),
    (lambda e: [m.name for m in set(e)], True),
    (lambda e: [m.name for m in {m: i for i, m in enumerate(reversed(e))}], True),
    (lambda e: first(e) == first(e).value, True),
    (lambda e: first(e) == first(e), True),
    (lambda e: first(e) != last(e), True),
    (lambda e: first(e) < last(e), True),
    (lambda e: bool(first(e)), True),
    (bool, True),
    (lambda e: [first(e) in e, first(e).value in e, "no such value" in e, [] in e, 3 in e], True),
    (lambda e: isinstance(first(e), e) and type(first(e)) is e, True),
    (lambda e: first(e).__class__.__name__, True),
    (assign_member, True),
    (delete_member, True),
    (lambda e: setattr(first(e), "name", "x"), False),
    (lambda e: setattr(first(e), "value", "x"), False),
    (lambda e: delattr(first(e), "value"), False),
    (subclass, False),
    (lambda e: all(copy.copy(m) is m and copy.deepcopy(m) is m for m in e), True),
    (lambda e: copy.deepcopy({m: [m] for m in e}) == {m: [m] for m in e}, True),
    (lambda e: first(e).__reduce_ex__(2)[1], True),
    (lambda e: weakref.ref(first(e))() is first(e), True),
    (lambda e: (first(e)._name_, first(e)._value_), True),
    (lambda e: sorted(e, key=lambda m: m.value)[0].name, True),
]


def outcome(probe, e):
    try:
        return ("returned", probe(e))
    except Exception as error:  # the outcomes under comparison
        return ("raised", type(error).__name__, str(error))


class SideBySideWithEnum(unittest.TestCase):
    def test_every_probe_on_every_enumeration(self):
        for cls in ENUMERATIONS:
            ref = reference(cls)
            for index, (probe, with_text) in enumerate(PROBES):
                with self.subTest(enumeration=cls.__name__, probe=index):
                    ours, theirs = outcome(probe, cls), outcome(probe, ref)
                    if not with_text:
                        ours, theirs = ours[:2], theirs[:2]
                    self.assertEqual(ours, theirs)

    def test_pickling_gives_the_same_member(self):
        # The enum reference is not importable by name, so pickling is checked on velim's own.
        for cls in ENUMERATIONS:
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                for m in cls:
                    self.assertIs(pickle.loads(pickle.dumps(m, protocol)), m)
                    self.assertIs(pickle.loads(pickle.dumps([m, {m: m}], protocol))[1][m], m)

    def test_stricter_than_enum_where_members_stay_immutable(self):
        # A member has no attribute dictionary: a bot cannot hang state on the
        # shared values, nor change one's name or value by its private names.
        for attribute in ("extra", "_value_", "_name_"):
            with self.assertRaises(AttributeError):
                setattr(velim.Direction.NORTH, attribute, "x")
        self.assertEqual(velim.Direction.NORTH.value, "north")
        self.assertFalse(hasattr(velim.Direction.NORTH, "__dict__"))

    def test_helper_methods_and_new_class_attributes(self):
        # Methods defined in the class body stay methods, not members, and
        # non-member class attributes can be set as with enum.
        self.assertNotIn("opponent", velim.Team.__members__)
        self.assertIs(velim.Team.B.opponent(), velim.Team.A)
        velim.Team.extra = 5
        try:
            self.assertEqual(velim.Team.extra, 5)
            self.assertEqual(len(velim.Team), 2)
        finally:
            del velim.Team.extra


if __name__ == "__main__":
    unittest.main()
