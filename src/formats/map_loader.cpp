#include "formats/map_loader.h"

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace velim::formats {
namespace {

// The codes and the map record the loader fills.
using namespace game_map;

using google::protobuf::io::CodedInputStream;
using WireFormatLite = google::protobuf::internal::WireFormatLite;
using WireType = WireFormatLite::WireType;

// Nested messages and groups deeper than this are refused, so a hostile file
// cannot run the decoder's stack out.
constexpr int kRecursionLimit = 100;

// The bytes the decoder can address are counted in int; a larger file cannot
// be a map anyway.
constexpr size_t kMaxMapBytes = INT_MAX;

struct RawCore {
  int32_t team = 0;
  bool has_position = false;
  game_map::Pos position;
};

// The message as decoded, before any value is checked.
struct RawMap {
  std::vector<std::vector<int32_t>> rows;
  std::vector<RawCore> cores;
};

const char* wire_type_name(uint32_t wire_type) {
  switch (wire_type) {
    case WireFormatLite::WIRETYPE_VARINT:
      return "varint";
    case WireFormatLite::WIRETYPE_FIXED64:
      return "64-bit";
    case WireFormatLite::WIRETYPE_LENGTH_DELIMITED:
      return "length-delimited";
    case WireFormatLite::WIRETYPE_START_GROUP:
      return "start group";
    case WireFormatLite::WIRETYPE_END_GROUP:
      return "end group";
    case WireFormatLite::WIRETYPE_FIXED32:
      return "32-bit";
    default:
      return "?";
  }
}

// A decoder for exactly the Map schema on top of libprotobuf's CodedInputStream.
// The generated parser is not used because it keeps a known field with the
// wrong wire type as an unknown field instead of failing, and its errors name
// neither message nor field. Every read is bounded by the enclosing limit, and
// a length is checked against the bytes that remain before anything is done
// with it, so no length prefix leads to an allocation or a long skip.
class MapDecoder {
 public:
  MapDecoder(const uint8_t* data, int size) : in_(data, size), size_(size) {
    in_.PushLimit(size);  // gives BytesUntilLimit a value at the top level too
  }

  bool decode(RawMap& map) {
    return read_fields([&](uint32_t field, uint32_t wire_type) -> int {
      switch (field) {
        case 1:
          return skip_scalar("Map.width", wire_type);  // the rows decide the board
        case 2:
          return skip_scalar("Map.height", wire_type);
        case 3:
          return read_message("Map.rows", wire_type, [&] { return read_row(map.rows.emplace_back()); });
        case 4:
          return read_message("Map.cores", wire_type, [&] { return read_core(map.cores.emplace_back()); });
        default:
          return kUnknown;
      }
    });
  }

  std::string error() const {
    std::string text = "failed to decode Protobuf message: ";
    // Innermost field first, then the fields that contain it.
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      text += *it;
      text += ": ";
    }
    text += fault_;
    return text;
  }

 private:
  static constexpr int kFailed = 0;
  static constexpr int kDone = 1;
  static constexpr int kUnknown = 2;

  bool fail(std::string fault) {
    fault_ = std::move(fault);
    return false;
  }

  // Running past the enclosing message is a different fault from running
  // past the end of the file.
  bool fail_short(uint64_t needed) {
    const uint64_t left_in_file = static_cast<uint64_t>(size_ - in_.CurrentPosition());
    return fail(needed <= left_in_file ? "delimited length exceeded" : "buffer underflow");
  }

  bool read_varint(uint64_t& value) {
    if (!in_.ReadVarint64(&value)) return fail("invalid varint");
    return true;
  }

  // A key or a length whose ten-byte varint carries bits beyond the 64th is
  // larger than any key or length can be; the library's reader would keep
  // only the low 64 bits and turn it into a small, plausible number.
  bool read_wide_varint(uint64_t& value, bool& overflow) {
    value = 0;
    overflow = false;
    for (int i = 0; i < 10; ++i) {
      uint8_t byte = 0;
      if (!in_.ReadRaw(&byte, 1)) return fail("invalid varint");
      if (i == 9 && (byte & 0x7e) != 0) overflow = true;
      value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return fail("invalid varint");
  }

  bool read_length(int& length) {
    uint64_t value = 0;
    bool overflow = false;
    if (!read_wide_varint(value, overflow)) return false;
    if (overflow) return fail_short(UINT64_MAX);
    if (value > static_cast<uint64_t>(in_.BytesUntilLimit())) return fail_short(value);
    length = static_cast<int>(value);
    return true;
  }

  bool skip_bytes(int count) {
    if (count > in_.BytesUntilLimit()) return fail_short(static_cast<uint64_t>(count));
    in_.Skip(count);
    return true;
  }

  // Reads one key; rejects what no field can be.
  bool read_key(uint32_t& field, uint32_t& wire_type) {
    uint64_t key = 0;
    bool overflow = false;
    if (!read_wide_varint(key, overflow)) return false;
    if (overflow) return fail("invalid key value: beyond 2^64-1");
    if (key > UINT32_MAX) return fail("invalid key value: " + std::to_string(key));
    wire_type = static_cast<uint32_t>(WireFormatLite::GetTagWireType(static_cast<uint32_t>(key)));
    field = static_cast<uint32_t>(WireFormatLite::GetTagFieldNumber(static_cast<uint32_t>(key)));
    if (wire_type > WireFormatLite::WIRETYPE_FIXED32)
      return fail("invalid wire type value: " + std::to_string(wire_type));
    if (field == 0) return fail("invalid tag value: 0");
    return true;
  }

  // The fields of one message up to the current limit. on_field returns
  // kDone, kFailed or kUnknown (then the field is skipped).
  template <class OnField>
  bool read_fields(OnField on_field) {
    while (in_.BytesUntilLimit() > 0) {
      uint32_t field = 0, wire_type = 0;
      if (!read_key(field, wire_type)) return false;
      if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) return fail("unexpected end group tag");
      const int outcome = on_field(field, wire_type);
      if (outcome == kFailed) return false;
      if (outcome == kUnknown && !skip_field(field, wire_type)) return false;
    }
    return true;
  }

  bool skip_field(uint32_t field, uint32_t wire_type) {
    switch (wire_type) {
      case WireFormatLite::WIRETYPE_VARINT: {
        uint64_t ignored = 0;
        return read_varint(ignored);
      }
      case WireFormatLite::WIRETYPE_FIXED64:
        return skip_bytes(8);
      case WireFormatLite::WIRETYPE_FIXED32:
        return skip_bytes(4);
      case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
        int length = 0;
        return read_length(length) && skip_bytes(length);
      }
      case WireFormatLite::WIRETYPE_START_GROUP:
        return skip_group(field);
      default:
        return fail("unexpected end group tag");
    }
  }

  // Skips everything up to the end-group key of the same field number,
  // nested groups included.
  bool skip_group(uint32_t group_field) {
    if (++depth_ > kRecursionLimit) return fail("recursion limit reached");
    for (;;) {
      if (in_.BytesUntilLimit() <= 0) return fail_short(1);
      uint32_t field = 0, wire_type = 0;
      if (!read_key(field, wire_type)) return false;
      if (wire_type == WireFormatLite::WIRETYPE_END_GROUP) {
        if (field != group_field) return fail("unexpected end group tag");
        --depth_;
        return true;
      }
      if (!skip_field(field, wire_type)) return false;
    }
  }

  bool expect_wire_type(uint32_t actual, uint32_t expected) {
    if (actual == expected) return true;
    return fail(std::string("invalid wire type: ") + wire_type_name(actual) + " (expected " + wire_type_name(expected) +
                ")");
  }

  // A singular int32 field; a later occurrence replaces an earlier one.
  int read_int32(const char* name, uint32_t wire_type, int32_t& value) {
    path_.push_back(name);
    uint64_t raw = 0;
    if (!expect_wire_type(wire_type, WireFormatLite::WIRETYPE_VARINT) || !read_varint(raw)) return kFailed;
    value = static_cast<int32_t>(static_cast<uint32_t>(raw));  // int32 keeps the low 32 bits
    path_.pop_back();
    return kDone;
  }

  int skip_scalar(const char* name, uint32_t wire_type) {
    int32_t ignored = 0;
    return read_int32(name, wire_type, ignored);
  }

  // A length-delimited sub-message decoded by body within its own limit.
  template <class Body>
  int read_message(const char* name, uint32_t wire_type, Body body) {
    path_.push_back(name);
    int length = 0;
    if (!expect_wire_type(wire_type, WireFormatLite::WIRETYPE_LENGTH_DELIMITED) || !read_length(length)) return kFailed;
    if (++depth_ > kRecursionLimit) {
      fail("recursion limit reached");
      return kFailed;
    }
    const CodedInputStream::Limit limit = in_.PushLimit(length);
    if (!body()) return kFailed;
    in_.PopLimit(limit);
    --depth_;
    path_.pop_back();
    return kDone;
  }

  bool read_row(std::vector<int32_t>& tiles) {
    return read_fields([&](uint32_t field, uint32_t wire_type) -> int {
      if (field != 1) return kUnknown;
      path_.push_back("TileRow.tiles");
      uint64_t raw = 0;
      if (wire_type == WireFormatLite::WIRETYPE_VARINT) {  // one unpacked value
        if (!read_varint(raw)) return kFailed;
        tiles.push_back(static_cast<int32_t>(static_cast<uint32_t>(raw)));
      } else if (wire_type == WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {  // a packed run
        int length = 0;
        if (!read_length(length)) return kFailed;
        const CodedInputStream::Limit limit = in_.PushLimit(length);
        while (in_.BytesUntilLimit() > 0) {
          if (!read_varint(raw)) return kFailed;
          tiles.push_back(static_cast<int32_t>(static_cast<uint32_t>(raw)));
        }
        in_.PopLimit(limit);
      } else {
        expect_wire_type(wire_type, WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
        return kFailed;
      }
      path_.pop_back();
      return kDone;
    });
  }

  bool read_core(RawCore& core) {
    return read_fields([&](uint32_t field, uint32_t wire_type) -> int {
      switch (field) {
        case 1:
          return skip_scalar("CorePosition.id", wire_type);  // the game numbers cores itself
        case 2:
          return read_int32("CorePosition.team", wire_type, core.team);
        case 3:
          // A second occurrence merges into the first, as for any message field.
          core.has_position = true;
          return read_message("CorePosition.position", wire_type, [&] { return read_pos(core.position); });
        default:
          return kUnknown;
      }
    });
  }

  bool read_pos(game_map::Pos& pos) {
    return read_fields([&](uint32_t field, uint32_t wire_type) -> int {
      switch (field) {
        case 1:
          return read_int32("Pos.x", wire_type, pos.x);
        case 2:
          return read_int32("Pos.y", wire_type, pos.y);
        default:
          return kUnknown;
      }
    });
  }

  CodedInputStream in_;
  int size_;
  int depth_ = 0;
  std::vector<const char*> path_;  // the fields being decoded, outermost first
  std::string fault_;
};

MapLoadResult failure(MapErrorKind kind, std::string message) {
  MapLoadResult result;
  result.error = MapError{kind, std::move(message)};
  return result;
}

std::string describe(game_map::Pos p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

// The game builds its grid from the first row's length and places every core
// on its 2x2 footprint; maps it cannot build are refused here with a reason.
std::optional<MapError> check_shape(const LoadedMap& map) {
  const size_t width = map.rows.empty() ? 0 : map.rows.front().size();
  for (size_t y = 1; y < map.rows.size(); ++y) {
    if (map.rows[y].size() < width)
      return MapError{MapErrorKind::SHAPE, "map row " + std::to_string(y) + " has " +
                                               std::to_string(map.rows[y].size()) + " tiles, fewer than the " +
                                               std::to_string(width) + " of the first row"};
  }
  const int64_t w = static_cast<int64_t>(width);
  const int64_t h = static_cast<int64_t>(map.rows.size());
  for (size_t i = 0; i < map.cores.size(); ++i) {
    const game_map::Pos p = map.cores[i].position;
    if (p.x < 0 || p.y < 0 || int64_t{p.x} + 1 >= w || int64_t{p.y} + 1 >= h)
      return MapError{MapErrorKind::SHAPE, "core " + std::to_string(i + 1) + " at " + describe(p) +
                                               " does not fit on the " + std::to_string(w) + "x" + std::to_string(h) +
                                               " board"};
  }
  // Cores are placed in map order; the first core that lands on a tile an
  // earlier core already holds is reported with the earliest such core. A
  // tile map keeps this O(n log n) however many cores a file holds.
  std::map<game_map::Pos, size_t> owner;
  for (size_t i = 0; i < map.cores.size(); ++i) {
    const game_map::Pos p = map.cores[i].position;
    const game_map::Pos footprint[4] = {p, {p.x + 1, p.y}, {p.x, p.y + 1}, {p.x + 1, p.y + 1}};
    std::optional<size_t> earlier;
    for (const game_map::Pos& tile : footprint) {
      const auto it = owner.find(tile);
      if (it != owner.end() && (!earlier || it->second < *earlier)) earlier = it->second;
    }
    if (earlier)
      return MapError{MapErrorKind::SHAPE, "core " + std::to_string(i + 1) + " at " + describe(p) + " overlaps core " +
                                               std::to_string(*earlier + 1) + " at " +
                                               describe(map.cores[*earlier].position)};
    for (const game_map::Pos& tile : footprint) owner.emplace(tile, i);
  }
  return std::nullopt;
}

}  // namespace

MapLoadResult decode_map(std::string_view bytes) {
  if (bytes.size() > kMaxMapBytes) return failure(MapErrorKind::READ, "map file too large");
  RawMap raw;
  MapDecoder decoder(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  if (!decoder.decode(raw)) return failure(MapErrorKind::DECODE, decoder.error());

  MapLoadResult result;
  result.map.rows.reserve(raw.rows.size());
  for (const std::vector<int32_t>& raw_row : raw.rows) {
    std::vector<Environment>& row = result.map.rows.emplace_back();
    row.reserve(raw_row.size());
    for (const int32_t value : raw_row) {
      if (value < 0 || value >= kEnvironmentNb)
        return failure(MapErrorKind::ENVIRONMENT, "unknown environment value: " + std::to_string(value));
      row.push_back(static_cast<Environment>(value));
    }
  }
  bool has_core[kTeamNb] = {false, false};
  result.map.cores.reserve(raw.cores.size());
  for (const RawCore& core : raw.cores) {
    if (!core.has_position) return failure(MapErrorKind::CORE_POSITION, "core missing position");
    if (core.team < 0 || core.team >= kTeamNb)
      return failure(MapErrorKind::TEAM, "unknown team value: " + std::to_string(core.team));
    result.map.cores.push_back(MapCore{core.position, static_cast<Team>(core.team)});
    has_core[core.team] = true;
  }
  if (!has_core[0] || !has_core[1]) return failure(MapErrorKind::TEAMS, "map must have a core for each team");
  if (auto error = check_shape(result.map)) return failure(error->kind, std::move(error->message));
  return result;
}

MapLoadResult load_map(const std::string& path) {
  // Opened without blocking, so that a FIFO cannot hold the open, and
  // refused unless it is a regular file: a FIFO or a device (/dev/zero)
  // would block or never end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure(MapErrorKind::READ, std::strerror(errno));
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return failure(MapErrorKind::READ, S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  }
  if (info.st_size > 0 && static_cast<uint64_t>(info.st_size) <= kMaxMapBytes)
    bytes.reserve(static_cast<size_t>(info.st_size));
  // Read to the end rather than trusting the size: the file may be a pipe or
  // change while it is read.
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int read_errno = errno;
      ::close(fd);
      return failure(MapErrorKind::READ, std::strerror(read_errno));
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<size_t>(n) > kMaxMapBytes) {
      ::close(fd);
      return failure(MapErrorKind::READ, "map file too large");
    }
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return decode_map(bytes);
}

}  // namespace velim::formats
