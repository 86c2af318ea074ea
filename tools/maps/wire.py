"""The map file: one Protocol Buffers message `Map` in the binary wire format.

    message Map          { int32 width = 1; int32 height = 2;
                           repeated TileRow rows = 3; repeated CorePosition cores = 4; }
    message TileRow      { repeated TileEnvironment tiles = 1; }   // packed
    message CorePosition { int32 id = 1; Team team = 2; Pos position = 3; }
    message Pos          { int32 x = 1; int32 y = 2; }

The field numbers come from the schema (protowire.SCHEMA). Encoding follows proto3: fields equal to their default are left out, tiles are
packed, a core's position is always written (the engine refuses a core
without one). Decoding accepts what any proto3 writer may produce: fields in
any order, unknown fields of any wire type, unpacked tiles, a repeated
singular field (the last value wins) and a message field given twice (merged).
"""

import protowire
from maps.board import Board, Core
from protowire import LEN, VARINT, int32

M, ROW, CORE, POS = protowire.SCHEMA.Map, protowire.SCHEMA.TileRow, protowire.SCHEMA.CorePosition, protowire.SCHEMA.Pos


class MapFormatError(ValueError):
    """A map file that is not a well-formed `Map` message; the text says where."""


def _fields(data, start, end, path):
    return protowire.fields(data, start, end, path, MapFormatError)


# Encoding -------------------------------------------------------------------

def encode_map(board):
    """The bytes of the `Map` message for `board`."""
    out = bytearray()
    protowire.int_field(M.width, board.width, out)
    protowire.int_field(M.height, board.height, out)
    for row in board.rows:
        tile_row = bytearray()
        if row:
            packed = bytearray()
            for code in row:
                protowire.write_varint(code, packed)
            protowire.message_field(ROW.tiles, packed, tile_row)
        protowire.message_field(M.rows, tile_row, out)
    for index, core in enumerate(board.cores, start=1):
        pos = bytearray()
        protowire.int_field(POS.x, core.x, pos)
        protowire.int_field(POS.y, core.y, pos)
        entry = bytearray()
        protowire.int_field(CORE.id, index, entry)
        protowire.int_field(CORE.team, core.team, entry)
        protowire.message_field(CORE.position, pos, entry)
        protowire.message_field(M.cores, entry, out)
    return bytes(out)


# Decoding -------------------------------------------------------------------

def _expect(wire_type, wanted, path):
    if wire_type != wanted:
        raise MapFormatError(f"{path}: wrong wire type {wire_type} (expected {wanted})")


def _decode_pos(data, start, end, pos):
    for field, wire_type, value in _fields(data, start, end, "Map.cores.position"):
        if field in (POS.x, POS.y):
            _expect(wire_type, VARINT, f"Pos.{POS.names[field]}")
            pos[0 if field == POS.x else 1] = int32(value)


def _decode_tiles(data, start, end):
    tiles = []
    for field, wire_type, value in _fields(data, start, end, "Map.rows"):
        if field != ROW.tiles:
            continue
        if wire_type == VARINT:
            tiles.append(int32(value))
        elif wire_type == LEN:
            tiles.extend(int32(code) for code in protowire.packed(data, value, "TileRow.tiles", MapFormatError))
        else:
            _expect(wire_type, LEN, "TileRow.tiles")
    return tiles


def _decode_core(data, start, end):
    team = 0
    pos = None
    for field, wire_type, value in _fields(data, start, end, "Map.cores"):
        if field == CORE.team:
            _expect(wire_type, VARINT, "CorePosition.team")
            team = int32(value)
        elif field == CORE.id:
            _expect(wire_type, VARINT, "CorePosition.id")
        elif field == CORE.position:
            _expect(wire_type, LEN, "CorePosition.position")
            if pos is None:
                pos = [0, 0]
            _decode_pos(data, value[0], value[1], pos)
    if pos is None:
        raise MapFormatError("Map.cores: core missing position")
    return Core(team, pos[0], pos[1])


def decode_map(data):
    """The board in a map file's bytes; raises MapFormatError for a malformed message.

    Returns (board, width, height), the last two as written in the file (the
    engine ignores them: the rows decide the board).
    """
    data = bytes(data)
    board = Board()
    width = height = 0
    for field, wire_type, value in _fields(data, 0, len(data), "Map"):
        if field == M.width:
            _expect(wire_type, VARINT, "Map.width")
            width = int32(value)
        elif field == M.height:
            _expect(wire_type, VARINT, "Map.height")
            height = int32(value)
        elif field == M.rows:
            _expect(wire_type, LEN, "Map.rows")
            board.rows.append(_decode_tiles(data, *value))
        elif field == M.cores:
            _expect(wire_type, LEN, "Map.cores")
            board.cores.append(_decode_core(data, *value))
    return board, width, height
