"""The one Python codec of the map and replay files: its schema agrees with protoc's reading of the .proto,
and its numbers survive the edges of the wire format."""

import os
import shutil
import subprocess
import sys
import unittest

SOURCE = os.environ.get("VELIM_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SOURCE, "tools"))

import protowire  # noqa: E402
from protowire import LEN, SCHEMA, VARINT  # noqa: E402

PROTO_DIR = os.path.join(SOURCE, "src", "formats")
# Scalar types of FieldDescriptorProto.type, by number.
SCALARS = {5: "int32", 13: "uint32", 8: "bool", 9: "string"}


def fields(data, span=None):
    start, end = span or (0, len(data))
    return list(protowire.fields(data, start, end, "descriptor"))


def text(data, span):
    return data[span[0]:span[1]].decode()


def protoc_view():
    """{message: {field: (number, type, one-of or None)}}, {enum: {value: number}} as protoc reads the schema."""
    data = subprocess.run([shutil.which("protoc"), "-I", PROTO_DIR, "--descriptor_set_out=/dev/stdout",
                           os.path.join(PROTO_DIR, "velim.proto")], capture_output=True, check=True).stdout
    messages, enums = {}, {}
    (_, _, file_span), = [f for f in fields(data) if f[0] == 1]  # FileDescriptorSet.file
    for number, _, value in fields(data, file_span):
        if number == 4:  # FileDescriptorProto.message_type
            body = fields(data, value)
            name = next(text(data, v) for n, _, v in body if n == 1)
            oneofs = [text(data, next(v for n, _, v in fields(data, o) if n == 1)) for n, _, o in body if n == 8]
            out = messages.setdefault(name, {})
            for n, _, field_span in body:
                if n != 2:  # DescriptorProto.field
                    continue
                f = {k: v for k, _, v in fields(data, field_span)}
                kind = text(data, f[6]).rsplit(".", 1)[-1] if 6 in f else SCALARS[f[5]]
                out[text(data, f[1])] = (f[3], kind, oneofs[f[9]] if 9 in f and f.get(17) != 1 else None)
        elif number == 5:  # FileDescriptorProto.enum_type
            body = fields(data, value)
            name = next(text(data, v) for n, _, v in body if n == 1)
            enums[name] = {}
            for n, _, v in body:
                if n == 2:
                    e = {k: w for k, _, w in fields(data, v)}
                    enums[name][text(data, e[1])] = protowire.int32(e.get(2, 0))
    return messages, enums


class Schema(unittest.TestCase):
    def test_every_message_field_and_enum_is_as_protoc_reads_it(self):
        messages, enums = protoc_view()
        self.assertGreater(len(messages), 30)
        for name, expected in messages.items():
            with self.subTest(message=name):
                message = getattr(SCHEMA, name)
                got = {f: (getattr(message, f), message.types[f].rsplit(".", 1)[-1],
                           next((o for o, members in message.oneofs.items() if f in members), None))
                       for f in message.types}
                self.assertEqual(got, expected)
        self.assertEqual(SCHEMA.enums, enums)

    def test_an_unknown_name_is_refused_with_the_message_it_was_looked_for_in(self):
        with self.assertRaisesRegex(AttributeError, "message Replay of velim.proto has no field round"):
            SCHEMA.Replay.round
        with self.assertRaisesRegex(AttributeError, "velim.proto has no message Round"):
            SCHEMA.Round
        self.assertEqual(SCHEMA.Transfer["from"], 1)


class Wire(unittest.TestCase):
    def test_numbers_round_trip_through_their_edges(self):
        cases = [0, 1, 127, 128, 300, 2**31 - 1, -1, -2**31, 2**32 - 1, 2**63]
        for value in cases:
            with self.subTest(value=value):
                out = bytearray()
                protowire.int_field(7, value, out)
                if value == 0:
                    self.assertEqual(out, b"")  # proto3 leaves defaults out
                    continue
                (field, wire, got), = protowire.fields(bytes(out), 0, len(out), "m")
                self.assertEqual((field, wire), (7, VARINT))
                if -2**31 <= value < 2**31:
                    self.assertEqual(protowire.int32(got), value)
                else:
                    self.assertEqual(got, value & protowire.MASK64)
                if value < 0:
                    self.assertEqual(len(out), 11)  # the key, then ten bytes of two's complement

    def test_malformed_bytes_are_refused_with_where_and_what(self):
        cases = [
            (b"\x08", "m: truncated varint"),
            (b"\x08" + b"\xff" * 10 + b"\x01", "m: invalid varint"),
            (b"\x0a\x05ab", "m: delimited length exceeded"),
            (b"\x0e", "m: invalid wire type value: 6"),
            (b"\x00\x01", "m: invalid field number 0"),
            (b"\x0d\x01\x02", "m: buffer underflow"),
        ]
        for data, message in cases:
            with self.subTest(data=data):
                with self.assertRaises(protowire.WireError) as raised:
                    list(protowire.fields(data, 0, len(data), "m"))
                self.assertEqual(str(raised.exception), message)

    def test_nested_messages_and_packed_fields_read_back(self):
        inner = bytearray()
        packed = bytearray()
        for v in (0, 2, 1, 300):
            protowire.write_varint(v, packed)
        protowire.message_field(SCHEMA.TileRow.tiles, packed, inner)
        outer = bytearray()
        protowire.message_field(SCHEMA.Map.rows, inner, outer)
        protowire.int_field(SCHEMA.Map.width, 4, outer)
        data = bytes(outer)
        (row_field, row_wire, row), (width_field, _, width) = protowire.fields(data, 0, len(data), "Map")
        self.assertEqual((row_field, row_wire, width_field, width), (SCHEMA.Map.rows, LEN, SCHEMA.Map.width, 4))
        (_, _, tiles), = protowire.fields(data, row[0], row[1], "TileRow")
        self.assertEqual(protowire.packed(data, tiles, "TileRow.tiles"), [0, 2, 1, 300])


if __name__ == "__main__":
    unittest.main()
