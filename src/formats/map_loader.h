// Reads a map file (one `Map` message of velim.proto) and checks it. The
// loader keeps no state and never aborts: every bad file comes back as a
// MapError with one line of text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "game_map/loaded_map.h"

namespace velim::formats {

using game_map::LoadedMap;

enum class MapErrorKind : uint8_t {
  READ,           // the file cannot be opened or read (the operating system's message)
  DECODE,         // not a valid Map message ("failed to decode Protobuf message: ...")
  ENVIRONMENT,    // "unknown environment value: <n>"
  CORE_POSITION,  // "core missing position"
  TEAM,           // "unknown team value: <n>"
  TEAMS,          // "map must have a core for each team"
  SHAPE,          // a row shorter than the first, a core off the board or overlapping another
};

struct MapError {
  MapErrorKind kind;
  std::string message;
};

// True for the errors run_game reports as OSError "failed to load map " +
// path + ": " + message. The others (bad tile and core values) reach the
// caller with the bare message.
constexpr bool is_load_failure(MapErrorKind kind) {
  return kind != MapErrorKind::ENVIRONMENT && kind != MapErrorKind::CORE_POSITION && kind != MapErrorKind::TEAM;
}

struct MapLoadResult {
  LoadedMap map;  // empty unless ok()
  std::optional<MapError> error;
  bool ok() const { return !error.has_value(); }
};

// Reads the whole file and decodes it; at most one error, the first met.
MapLoadResult load_map(const std::string& path);

// The same checks on bytes already in memory.
MapLoadResult decode_map(std::string_view bytes);

}  // namespace velim::formats
