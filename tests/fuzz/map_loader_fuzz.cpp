// Fuzz target of the map loader: any bytes, as a map file.
//
// Beyond "no crash, no sanitizer report", the loader's answer is compared with
// a small reference reading of the same bytes written here from the map
// format's rules alone (fields in any order, last scalar wins, messages merge,
// unknown fields of every wire type skipped, keys up to 2^32-1, no field 0,
// wire types 6 and 7 refused, a known field with the wrong wire type refused,
// at most 100 levels of nesting, and then the value checks in their order):
//   * the loader refuses a file as undecodable exactly when the reference
//     cannot decode it, and then says "failed to decode Protobuf message: ";
//   * otherwise both find the same first fault, with the same text (bad tile,
//     missing position, bad team, a team without a core) or a board the game
//     cannot be built on (a short row, a core off the board, overlapping
//     cores), or both accept the same rows and cores;
//   * every error is one line of text, and a refused map hands over nothing;
//   * an accepted map, written out again with libprotobuf, loads back equal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/map_loader.h"
#include "formats/velim.pb.h"

namespace {

using velim::formats::decode_map;
using velim::formats::MapErrorKind;
using velim::formats::MapLoadResult;
using velim::game_map::LoadedMap;

[[noreturn]] void fault(const char* what, const MapLoadResult& result) {
  std::fprintf(stderr, "map loader fuzz: %s (loader said: %s)\n", what,
               result.ok() ? "ok" : result.error->message.c_str());
  std::abort();
}

// ---- the reference reading ------------------------------------------------

struct RefCore {
  int32_t team = 0;
  bool has_position = false;
  int32_t x = 0, y = 0;
};

struct RefMap {
  std::vector<std::vector<int32_t>> rows;
  std::vector<RefCore> cores;
};

class Reference {
 public:
  Reference(const uint8_t* data, size_t size) : data_(data), end_(size) {}

  // False when the bytes are not a Map message.
  bool decode(RefMap& map) {
    return fields(end_, 0, [&](uint32_t field, int wire, size_t limit, int depth) {
      switch (field) {
        case 1:
        case 2:
          return skip_known_varint(wire, limit);
        case 3:
          return message(wire, limit, depth, [&](size_t end, int d) { return row(map.rows.emplace_back(), end, d); });
        case 4:
          return message(wire, limit, depth, [&](size_t end, int d) { return core(map.cores.emplace_back(), end, d); });
        default:
          return skip(field, wire, limit, depth);
      }
    });
  }

  // Decoding came within a level of the nesting limit; the exact counting
  // at the limit is the loader's to choose.
  bool near_nesting_limit() const { return max_depth_ >= 99; }

 private:
  static constexpr int kMaxDepth = 100;

  bool varint(size_t limit, uint64_t& value, bool& overflow) {
    value = 0;
    overflow = false;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= limit) return false;
      const uint8_t b = data_[pos_++];
      if (i == 9 && (b & 0x7e)) overflow = true;  // bits beyond the 64th
      value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return false;  // more than ten bytes
  }

  bool value32(size_t limit, int32_t& out) {
    uint64_t v;
    bool overflow;
    if (!varint(limit, v, overflow)) return false;
    out = static_cast<int32_t>(static_cast<uint32_t>(v));  // int32 keeps the low 32 bits
    return true;
  }

  template <class OnField>
  bool fields(size_t limit, int depth, OnField on_field) {
    while (pos_ < limit) {
      uint64_t key;
      bool overflow;
      if (!varint(limit, key, overflow)) return false;
      if (overflow) return false;  // bits beyond the 64th: refused
      if (key > UINT32_MAX) return false;
      const uint32_t field = static_cast<uint32_t>(key >> 3);
      const int wire = static_cast<int>(key & 7);
      if (field == 0 || wire == 6 || wire == 7 || wire == 4) return false;
      if (!on_field(field, wire, limit, depth)) return false;
    }
    return pos_ == limit;
  }

  bool skip_known_varint(int wire, size_t limit) {
    int32_t ignored;
    return wire == 0 && value32(limit, ignored);
  }

  bool length(size_t limit, size_t& end) {
    uint64_t n;
    bool overflow;
    if (!varint(limit, n, overflow)) return false;
    if (overflow) return false;  // bits beyond the 64th: refused
    if (n > limit - pos_) return false;
    end = pos_ + static_cast<size_t>(n);
    return true;
  }

  template <class Body>
  bool message(int wire, size_t limit, int depth, Body body) {
    size_t end;
    if (wire != 2 || !length(limit, end)) return false;
    if (depth + 1 > max_depth_) max_depth_ = depth + 1;
    if (depth + 1 > kMaxDepth) return false;
    return body(end, depth + 1);
  }

  bool skip(uint32_t field, int wire, size_t limit, int depth) {
    switch (wire) {
      case 0: {
        uint64_t v;
        bool overflow;
        return varint(limit, v, overflow);
      }
      case 1:
      case 5: {
        const size_t n = wire == 1 ? 8 : 4;
        if (limit - pos_ < n) return false;
        pos_ += n;
        return true;
      }
      case 2: {
        size_t end;
        if (!length(limit, end)) return false;
        pos_ = end;
        return true;
      }
      default: {  // 3: a group, up to the end-group key of the same field
        if (depth + 1 > max_depth_) max_depth_ = depth + 1;
        if (depth + 1 > kMaxDepth) return false;
        for (;;) {
          uint64_t key;
          bool overflow;
          if (!varint(limit, key, overflow)) return false;
          if (overflow) return false;  // bits beyond the 64th: refused
          if (key > UINT32_MAX) return false;
          const uint32_t f = static_cast<uint32_t>(key >> 3);
          const int w = static_cast<int>(key & 7);
          if (f == 0 || w == 6 || w == 7) return false;
          if (w == 4) return f == field;
          if (!skip(f, w, limit, depth + 1)) return false;
        }
      }
    }
  }

  bool row(std::vector<int32_t>& tiles, size_t limit, int depth) {
    return fields(limit, depth, [&](uint32_t field, int wire, size_t lim, int d) {
      if (field != 1) return skip(field, wire, lim, d);
      if (wire == 0) {
        int32_t v;
        if (!value32(lim, v)) return false;
        tiles.push_back(v);
        return true;
      }
      size_t end;
      if (wire != 2 || !length(lim, end)) return false;
      while (pos_ < end) {
        int32_t v;
        if (!value32(end, v)) return false;
        tiles.push_back(v);
      }
      return true;
    });
  }

  bool core(RefCore& c, size_t limit, int depth) {
    return fields(limit, depth, [&](uint32_t field, int wire, size_t lim, int d) {
      switch (field) {
        case 1:
          return skip_known_varint(wire, lim);
        case 2:
          return wire == 0 && value32(lim, c.team);
        case 3:
          c.has_position = true;  // a second one merges into the first
          return message(wire, lim, d, [&](size_t end, int dd) { return pos(c, end, dd); });
        default:
          return skip(field, wire, lim, d);
      }
    });
  }

  bool pos(RefCore& c, size_t limit, int depth) {
    return fields(limit, depth, [&](uint32_t field, int wire, size_t lim, int d) {
      switch (field) {
        case 1:
          return wire == 0 && value32(lim, c.x);
        case 2:
          return wire == 0 && value32(lim, c.y);
        default:
          return skip(field, wire, lim, d);
      }
    });
  }

  const uint8_t* data_;
  size_t end_;
  size_t pos_ = 0;
  int max_depth_ = 0;
};

// What the loader must answer for a decoded map: the first fault of the value
// checks in their order, or nothing.
struct Expected {
  std::optional<MapErrorKind> kind;
  std::string message;  // empty where the text is the loader's own (board shape)
};

Expected expect(const RefMap& map) {
  for (const auto& row : map.rows)
    for (int32_t t : row)
      if (t < 0 || t > 2) return {MapErrorKind::ENVIRONMENT, "unknown environment value: " + std::to_string(t)};
  bool team_seen[2] = {false, false};
  for (const auto& c : map.cores) {
    if (!c.has_position) return {MapErrorKind::CORE_POSITION, "core missing position"};
    if (c.team < 0 || c.team > 1) return {MapErrorKind::TEAM, "unknown team value: " + std::to_string(c.team)};
    team_seen[c.team] = true;
  }
  if (!team_seen[0] || !team_seen[1]) return {MapErrorKind::TEAMS, "map must have a core for each team"};
  // The game needs every row at least as long as the first and every 2x2
  // core footprint on the board, no two overlapping.
  const int64_t width = map.rows.empty() ? 0 : static_cast<int64_t>(map.rows[0].size());
  const int64_t height = static_cast<int64_t>(map.rows.size());
  for (const auto& row : map.rows)
    if (static_cast<int64_t>(row.size()) < width) return {MapErrorKind::SHAPE, ""};
  std::set<std::pair<int64_t, int64_t>> taken;
  for (const auto& c : map.cores) {
    if (c.x < 0 || c.y < 0 || int64_t{c.x} + 1 >= width || int64_t{c.y} + 1 >= height) return {MapErrorKind::SHAPE, ""};
  }
  for (const auto& c : map.cores)
    for (int dy = 0; dy < 2; ++dy)
      for (int dx = 0; dx < 2; ++dx)
        if (!taken.insert({int64_t{c.x} + dx, int64_t{c.y} + dy}).second) return {MapErrorKind::SHAPE, ""};
  return {};
}

std::string encode(const LoadedMap& loaded) {
  velim::schema::Map map;
  for (const auto& row : loaded.rows) {
    auto* out = map.add_rows();
    for (auto tile : row) out->add_tiles(static_cast<velim::schema::Environment>(tile));
  }
  for (const auto& core : loaded.cores) {
    auto* out = map.add_cores();
    out->set_team(static_cast<velim::schema::Team>(core.team));
    out->mutable_position()->set_x(core.position.x);
    out->mutable_position()->set_y(core.position.y);
  }
  return map.SerializeAsString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MapLoadResult result = decode_map(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto check = [&](bool ok, const char* what) {
    if (!ok) fault(what, result);
  };
  if (!result.ok()) {
    const std::string& message = result.error->message;
    check(!message.empty() && message.find('\n') == std::string::npos, "an error is not one line of text");
    check(result.map.rows.empty() && result.map.cores.empty(), "a refused map hands over content");
  }

  RefMap ref;
  Reference reference(data, size);
  const bool decodes = reference.decode(ref);
  if (reference.near_nesting_limit()) return 0;
  if (!decodes) {
    check(!result.ok() && result.error->kind == MapErrorKind::DECODE, "the loader decoded bytes that are no Map");
    check(result.error->message.rfind("failed to decode Protobuf message: ", 0) == 0,
          "a decode error lacks its prefix");
    return 0;
  }
  const Expected expected = expect(ref);
  if (expected.kind) {
    check(!result.ok(), "the loader accepted a map with a fault");
    check(result.error->kind == *expected.kind, "the loader found a different fault first");
    check(expected.message.empty() || result.error->message == expected.message, "the fault's text differs");
    return 0;
  }
  check(result.ok(), "the loader refused a good map");

  const LoadedMap& map = result.map;
  check(map.rows.size() == ref.rows.size() && map.cores.size() == ref.cores.size(), "rows or cores were lost");
  for (size_t y = 0; y < map.rows.size(); ++y) {
    check(map.rows[y].size() == ref.rows[y].size(), "a row changed length");
    for (size_t x = 0; x < map.rows[y].size(); ++x)
      check(static_cast<int32_t>(map.rows[y][x]) == ref.rows[y][x], "a tile changed");
  }
  for (size_t i = 0; i < map.cores.size(); ++i)
    check(map.cores[i].position.x == ref.cores[i].x && map.cores[i].position.y == ref.cores[i].y &&
              static_cast<int32_t>(map.cores[i].team) == ref.cores[i].team,
          "a core changed");

  const MapLoadResult again = decode_map(encode(map));
  check(again.ok() && again.map.rows == map.rows && again.map.cores == map.cores, "a re-encoded map loads differently");
  return 0;
}
