// Fuzz target of the map loader: any bytes, as a map file.
//
// Beyond "no crash, no sanitizer report" it checks what the rest of the
// engine relies on:
//   * a refused file gets exactly one line of text;
//   * an accepted map keeps the loader's promise to the game (no row shorter
//     than the first, tiles 0..2, a core per team, every 2x2 core footprint
//     on the board and no two overlapping);
//   * an accepted map agrees with libprotobuf's own reading of the same bytes
//     (an independent decoder of the wire format);
//   * an accepted map, written out again as a Map message, loads back equal.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>

#include "formats/map_loader.h"
#include "formats/velim.pb.h"

namespace {

using velim::formats::decode_map;
using velim::formats::LoadedMap;
using velim::formats::MapErrorKind;
using velim::formats::MapLoadResult;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "map loader fuzz: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) fault(what);
}

// libprotobuf's reading, with no nesting limit of its own, so that it fails
// only on bytes that are not a Map message at all.
bool parse_reference(const uint8_t* data, size_t size, velim::schema::Map& map) {
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(size));
  in.SetRecursionLimit(1 << 30);
  return map.MergeFromCodedStream(&in) && in.ConsumedEntireMessage();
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

void check_accepted(const LoadedMap& map, const velim::schema::Map& reference) {
  const size_t width = map.rows.empty() ? 0 : map.rows[0].size();
  for (const auto& row : map.rows) {
    check(row.size() >= width, "an accepted row is shorter than the first");
    for (auto tile : row) check(static_cast<int>(tile) <= 2, "an accepted tile is not 0, 1 or 2");
  }
  bool team_seen[2] = {false, false};
  std::set<std::pair<int64_t, int64_t>> taken;
  for (const auto& core : map.cores) {
    check(static_cast<int>(core.team) <= 1, "an accepted core has no team");
    team_seen[static_cast<int>(core.team)] = true;
    const int64_t x = core.position.x, y = core.position.y;
    check(x >= 0 && y >= 0 && x + 1 < static_cast<int64_t>(width) && y + 1 < static_cast<int64_t>(map.rows.size()),
          "an accepted core does not fit on the board");
    for (int64_t dy = 0; dy < 2; ++dy)
      for (int64_t dx = 0; dx < 2; ++dx)
        check(taken.insert({x + dx, y + dy}).second, "accepted cores overlap");
  }
  check(team_seen[0] && team_seen[1], "an accepted map lacks a team's core");

  check(static_cast<int>(map.rows.size()) == reference.rows_size(), "row count differs from libprotobuf's");
  for (size_t y = 0; y < map.rows.size(); ++y) {
    const auto& tiles = reference.rows(static_cast<int>(y)).tiles();
    check(static_cast<int>(map.rows[y].size()) == tiles.size(), "row length differs from libprotobuf's");
    for (size_t x = 0; x < map.rows[y].size(); ++x)
      check(static_cast<int>(map.rows[y][x]) == tiles[static_cast<int>(x)], "tile differs from libprotobuf's");
  }
  check(static_cast<int>(map.cores.size()) == reference.cores_size(), "core count differs from libprotobuf's");
  for (size_t i = 0; i < map.cores.size(); ++i) {
    const auto& core = reference.cores(static_cast<int>(i));
    check(core.has_position(), "libprotobuf sees a core without position");
    check(map.cores[i].position.x == core.position().x() && map.cores[i].position.y == core.position().y() &&
              static_cast<int>(map.cores[i].team) == core.team(),
          "core differs from libprotobuf's");
  }

  const MapLoadResult again = decode_map(encode(map));
  check(again.ok(), "a re-encoded accepted map is refused");
  check(again.map.rows == map.rows && again.map.cores == map.cores, "a re-encoded map loads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const MapLoadResult result = decode_map(std::string_view(reinterpret_cast<const char*>(data), size));
  velim::schema::Map reference;
  const bool parses = parse_reference(data, size, reference);
  if (!result.ok()) {
    const std::string& message = result.error->message;
    check(!message.empty() && message.find('\n') == std::string::npos, "an error is not one line of text");
    check(result.map.rows.empty() && result.map.cores.empty(), "a refused map hands over content");
    if (result.error->kind == MapErrorKind::DECODE) {
      check(message.rfind("failed to decode Protobuf message: ", 0) == 0, "a decode error lacks its prefix");
    } else {
      check(parses, "the loader decoded bytes that libprotobuf cannot");
    }
    return 0;
  }
  check(parses, "the loader accepted bytes that libprotobuf cannot decode");
  check_accepted(result.map, reference);
  return 0;
}
