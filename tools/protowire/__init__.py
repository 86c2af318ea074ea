"""The Protocol Buffers wire format of the map and replay files, for every Python reader and writer.

Standard library only. The field numbers are not written here: `SCHEMA` reads
them from the schema both files follow (src/formats/velim.proto), so a reader
names a field (`SCHEMA.Replay.turns`) and the number follows the `.proto`.

Reading: `fields(data, start, end, path)` yields (field number, wire type,
value) for one message, a LEN value as the (start, end) span of its bytes;
`read_varint` and `int32` take single numbers apart. Malformed bytes raise
`WireError` (or the error class a caller names) with a text that starts with
`path`. Writing: `write_varint`, `key`, `int_field` and `message_field`
append to a bytearray.
"""

import os
import re

VARINT, FIXED64, LEN, FIXED32 = 0, 1, 2, 5
MASK64 = (1 << 64) - 1
PROTO = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "src", "formats",
                     "velim.proto")


class WireError(ValueError):
    """Bytes that are not a well-formed message; the text says where."""


# Reading ----------------------------------------------------------------------

def read_varint(data, at, end, path, error=WireError):
    """(value, next offset) of the varint at `at`; a value is at most 64 bits."""
    result = shift = 0
    while True:
        if at >= end:
            raise error(f"{path}: truncated varint")
        byte = data[at]
        at += 1
        result |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return result & MASK64, at
        shift += 7
        if shift >= 70:
            raise error(f"{path}: invalid varint")


def int32(value):
    """A varint as the int32 it encodes (negative ones are written in ten bytes)."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def fields(data, start, end, path, error=WireError):
    """Yields (field number, wire type, value) for one message; LEN values are (start, end)."""
    at = start
    while at < end:
        key_value, at = read_varint(data, at, end, path, error)
        if key_value > 0xFFFFFFFF:
            raise error(f"{path}: invalid key {key_value}")
        field, wire_type = key_value >> 3, key_value & 7
        if field == 0:
            raise error(f"{path}: invalid field number 0")
        if wire_type == VARINT:
            value, at = read_varint(data, at, end, path, error)
        elif wire_type == FIXED64 or wire_type == FIXED32:
            size = 8 if wire_type == FIXED64 else 4
            if at + size > end:
                raise error(f"{path}: buffer underflow")
            value = int.from_bytes(data[at:at + size], "little")
            at += size
        elif wire_type == LEN:
            length, at = read_varint(data, at, end, path, error)
            if at + length > end:
                raise error(f"{path}: delimited length exceeded")
            value = (at, at + length)
            at += length
        elif wire_type in (3, 4):
            # Groups are long deprecated and never written for these messages,
            # but a reader must still step over them to skip unknown fields.
            at = _skip_group(data, at, end, field, path, error)
            value = None
        else:
            raise error(f"{path}: invalid wire type value: {wire_type}")
        yield field, wire_type, value


def packed(data, span, path, error=WireError):
    """The varints of a packed repeated field's bytes."""
    values, at, end = [], span[0], span[1]
    while at < end:
        value, at = read_varint(data, at, end, path, error)
        values.append(value)
    return values


def _skip_group(data, at, end, group_field, path, error):
    while True:
        key_value, at = read_varint(data, at, end, path, error)
        field, wire_type = key_value >> 3, key_value & 7
        if wire_type == 4:
            if field != group_field:
                raise error(f"{path}: mismatched group end")
            return at
        if wire_type == VARINT:
            _, at = read_varint(data, at, end, path, error)
        elif wire_type in (FIXED64, FIXED32):
            at += 8 if wire_type == FIXED64 else 4
        elif wire_type == LEN:
            length, at = read_varint(data, at, end, path, error)
            at += length
        elif wire_type == 3:
            at = _skip_group(data, at, end, field, path, error)
        else:
            raise error(f"{path}: invalid wire type value: {wire_type}")
        if at > end:
            raise error(f"{path}: buffer underflow")


# Writing ----------------------------------------------------------------------

def write_varint(value, out):
    value &= MASK64  # negative int32 values go out as ten-byte two's complement
    while value > 0x7F:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


def key(field, wire_type, out):
    write_varint((field << 3) | wire_type, out)


def int_field(field, value, out):
    """A proto3 integer field: left out when it is 0."""
    if value:
        key(field, VARINT, out)
        write_varint(value, out)


def message_field(field, payload, out):
    key(field, LEN, out)
    write_varint(len(payload), out)
    out += payload


# The schema ---------------------------------------------------------------------

class Message:
    """The fields of one message of the schema: `Message.name` is the field's number;
    `types` maps a field's name to its type's name, `names` a number to the name."""

    def __init__(self, name):
        self._name = name
        self.types = {}
        self.names = {}
        self.oneofs = {}  # one-of name -> [field names]

    def _add(self, field_type, field_name, number, oneof):
        setattr(self, field_name, number)
        self.types[field_name] = field_type
        self.names[number] = field_name
        if oneof:
            self.oneofs.setdefault(oneof, []).append(field_name)

    def __getattr__(self, name):
        raise AttributeError(f"message {self._name} of {os.path.basename(PROTO)} has no field {name}")

    def __getitem__(self, name):
        """The number of a field whose name Python keeps for itself (`SCHEMA.Transfer["from"]`)."""
        return getattr(self, name)


class Schema:
    """Every message of the schema by name (`SCHEMA.Replay`), and every enumeration's values
    (`SCHEMA.enums["Direction"]["NORTH"]`)."""

    def __init__(self, text):
        self.enums = {}
        messages = {}
        # A block opens with "message X {", "enum X {" or "oneof x {" and ends at the
        # next "}"; the schema nests nothing else.
        stack = []
        field_line = re.compile(r"^(?:optional |repeated )?([A-Za-z_][\w.]*) ([a-z_][\w]*) = (\d+)\s*(?:\[.*\])?;")
        for raw in text.splitlines():
            line = raw.split("//", 1)[0].strip()
            if not line:
                continue
            opened = re.match(r"^(message|enum|oneof) (\w+) \{(\})?$", line)
            if opened:
                kind, name, closed = opened.groups()
                if kind == "message":
                    messages[name] = Message(name)
                elif kind == "enum":
                    self.enums[name] = {}
                if not closed:
                    stack.append((kind, name))
                continue
            if line == "}":
                stack.pop()
                continue
            if not stack:
                continue
            kind, name = stack[-1]
            if kind == "enum":
                value = re.match(r"^(\w+) = (-?\d+);", line)
                if value:
                    self.enums[name][value.group(1)] = int(value.group(2))
                continue
            field = field_line.match(line)
            if field:
                owner = name if kind == "message" else stack[-2][1]
                messages[owner]._add(field.group(1), field.group(2), int(field.group(3)),
                                     name if kind == "oneof" else None)
        self._messages = messages

    def __getattr__(self, name):
        messages = self.__dict__.get("_messages", {})
        if name in messages:
            return messages[name]
        raise AttributeError(f"{os.path.basename(PROTO)} has no message {name}")


def load_schema(path=PROTO):
    with open(path, encoding="utf-8") as f:
        return Schema(f.read())


SCHEMA = load_schema()
