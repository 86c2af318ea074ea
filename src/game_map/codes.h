// Engine codes shared by the map file, the recorder, the replay writer and the
// game: team, tile environment and entity kind. The numbers are those the map
// file and the Python enumerations use, so a code converts with a plain cast.
#pragma once

#include <cstdint>

namespace velim::game_map {

enum class Team : uint8_t { A = 0, B = 1 };
inline constexpr int kTeamNb = 2;

enum class Environment : uint8_t { EMPTY = 0, WALL = 1, ORE_TITANIUM = 2 };
inline constexpr int kEnvironmentNb = 3;

// In the order of the Python EntityType members.
enum class EntityKind : uint8_t {
  BUILDER_BOT = 0,
  CORE = 1,
  GUNNER = 2,
  SENTINEL = 3,
  LAUNCHER = 4,
  CONVEYOR = 5,
  SPLITTER = 6,
  HARVESTER = 7,
  BARRIER = 8,
};
inline constexpr int kEntityKindNb = 9;

}  // namespace velim::game_map
