"""The map file: one Protocol Buffers message `Map` in the binary wire format.

    message Map          { int32 width = 1; int32 height = 2;
                           repeated TileRow rows = 3; repeated CorePosition cores = 4; }
    message TileRow      { repeated TileEnvironment tiles = 1; }   // packed
    message CorePosition { int32 id = 1; Team team = 2; Pos position = 3; }
    message Pos          { int32 x = 1; int32 y = 2; }

Encoding follows proto3: fields equal to their default are left out, tiles are
packed, a core's position is always written (the engine refuses a core
without one). Decoding accepts what any proto3 writer may produce: fields in
any order, unknown fields of any wire type, unpacked tiles, a repeated
singular field (the last value wins) and a message field given twice (merged).
"""

from maps.board import Board, Core

VARINT, FIXED64, LEN, FIXED32 = 0, 1, 2, 5
_MASK64 = (1 << 64) - 1


class MapFormatError(ValueError):
    """A map file that is not a well-formed `Map` message; the text says where."""


# Encoding -------------------------------------------------------------------

def _varint(value, out):
    value &= _MASK64  # negative int32 values go out as ten-byte two's complement
    while value > 0x7F:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)


def _key(field, wire_type, out):
    _varint((field << 3) | wire_type, out)


def _int_field(field, value, out):
    if value:
        _key(field, VARINT, out)
        _varint(value, out)


def _message_field(field, payload, out):
    _key(field, LEN, out)
    _varint(len(payload), out)
    out += payload


def encode_map(board):
    """The bytes of the `Map` message for `board`."""
    out = bytearray()
    _int_field(1, board.width, out)
    _int_field(2, board.height, out)
    for row in board.rows:
        tile_row = bytearray()
        if row:
            packed = bytearray()
            for code in row:
                _varint(code, packed)
            _message_field(1, packed, tile_row)
        _message_field(3, tile_row, out)
    for index, core in enumerate(board.cores, start=1):
        pos = bytearray()
        _int_field(1, core.x, pos)
        _int_field(2, core.y, pos)
        entry = bytearray()
        _int_field(1, index, entry)
        _int_field(2, core.team, entry)
        _message_field(3, pos, entry)
        _message_field(4, entry, out)
    return bytes(out)


# Decoding -------------------------------------------------------------------

def _read_varint(data, at, end, path):
    result = shift = 0
    while True:
        if at >= end:
            raise MapFormatError(f"{path}: truncated varint")
        byte = data[at]
        at += 1
        result |= (byte & 0x7F) << shift
        if not byte & 0x80:
            return result & _MASK64, at
        shift += 7
        if shift >= 70:
            raise MapFormatError(f"{path}: invalid varint")


def _int32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


def _fields(data, start, end, path):
    """Yields (field number, wire type, value) for one message; LEN values are (start, end)."""
    at = start
    while at < end:
        key, at = _read_varint(data, at, end, path)
        if key > 0xFFFFFFFF:
            raise MapFormatError(f"{path}: invalid key {key}")
        field, wire_type = key >> 3, key & 7
        if field == 0:
            raise MapFormatError(f"{path}: invalid field number 0")
        if wire_type == VARINT:
            value, at = _read_varint(data, at, end, path)
        elif wire_type == FIXED64 or wire_type == FIXED32:
            size = 8 if wire_type == FIXED64 else 4
            if at + size > end:
                raise MapFormatError(f"{path}: buffer underflow")
            value = int.from_bytes(data[at:at + size], "little")
            at += size
        elif wire_type == LEN:
            length, at = _read_varint(data, at, end, path)
            if at + length > end:
                raise MapFormatError(f"{path}: delimited length exceeded")
            value = (at, at + length)
            at += length
        elif wire_type in (3, 4):
            # Groups are long deprecated and never written for these messages,
            # but a reader must still step over them to skip unknown fields.
            at = _skip_group(data, at, end, field, path)
            value = None
        else:
            raise MapFormatError(f"{path}: invalid wire type value: {wire_type}")
        yield field, wire_type, value


def _skip_group(data, at, end, group_field, path):
    while True:
        key, at = _read_varint(data, at, end, path)
        field, wire_type = key >> 3, key & 7
        if wire_type == 4:
            if field != group_field:
                raise MapFormatError(f"{path}: mismatched group end")
            return at
        if wire_type == VARINT:
            _, at = _read_varint(data, at, end, path)
        elif wire_type in (FIXED64, FIXED32):
            at += 8 if wire_type == FIXED64 else 4
        elif wire_type == LEN:
            length, at = _read_varint(data, at, end, path)
            at += length
        elif wire_type == 3:
            at = _skip_group(data, at, end, field, path)
        else:
            raise MapFormatError(f"{path}: invalid wire type value: {wire_type}")
        if at > end:
            raise MapFormatError(f"{path}: buffer underflow")


def _expect(wire_type, wanted, path):
    if wire_type != wanted:
        raise MapFormatError(f"{path}: wrong wire type {wire_type} (expected {wanted})")


def _decode_pos(data, start, end, pos):
    for field, wire_type, value in _fields(data, start, end, "Map.cores.position"):
        if field in (1, 2):
            _expect(wire_type, VARINT, f"Pos.{'xy'[field - 1]}")
            pos[field - 1] = _int32(value)


def _decode_tiles(data, start, end):
    tiles = []
    for field, wire_type, value in _fields(data, start, end, "Map.rows"):
        if field != 1:
            continue
        if wire_type == VARINT:
            tiles.append(_int32(value))
        elif wire_type == LEN:
            at, stop = value
            while at < stop:
                code, at = _read_varint(data, at, stop, "TileRow.tiles")
                tiles.append(_int32(code))
        else:
            _expect(wire_type, LEN, "TileRow.tiles")
    return tiles


def _decode_core(data, start, end):
    team = 0
    pos = None
    for field, wire_type, value in _fields(data, start, end, "Map.cores"):
        if field == 2:
            _expect(wire_type, VARINT, "CorePosition.team")
            team = _int32(value)
        elif field == 1:
            _expect(wire_type, VARINT, "CorePosition.id")
        elif field == 3:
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
        if field == 1:
            _expect(wire_type, VARINT, "Map.width")
            width = _int32(value)
        elif field == 2:
            _expect(wire_type, VARINT, "Map.height")
            height = _int32(value)
        elif field == 3:
            _expect(wire_type, LEN, "Map.rows")
            board.rows.append(_decode_tiles(data, *value))
        elif field == 4:
            _expect(wire_type, LEN, "Map.cores")
            board.cores.append(_decode_core(data, *value))
    return board, width, height
