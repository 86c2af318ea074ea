// Teams and entity kinds as the game uses them. The codes are the engine's
// shared ones (map file, replay, Python enumerations), so the game uses the
// very same enumerations and converts nothing.
#pragma once

#include <cstdint>

#include "game_map/codes.h"

namespace velim::game {

using game_map::EntityKind;
using game_map::kEntityKindNb;
using game_map::kTeamNb;
using game_map::Team;

constexpr int team_index(Team t) { return static_cast<int>(t); }
// "A" or "B", as written in internal error texts.
constexpr const char* team_name(Team t) { return t == Team::A ? "A" : "B"; }

constexpr int kind_index(EntityKind k) { return static_cast<int>(k); }

// The first five codes take turns (each such entity runs a bot of its own:
// builder bots, cores and turrets); the rest are buildings only. The
// Controller calls these "units" ("Unit is not a unit").
constexpr bool takes_turns(EntityKind k) { return kind_index(k) <= kind_index(EntityKind::LAUNCHER); }
// What a match's result counts as a team's units ("a_units", "b_units"):
// builder bots and turrets. The core, which takes turns too, counts among
// the buildings.
constexpr bool counted_as_unit(EntityKind k) { return takes_turns(k) && k != EntityKind::CORE; }
constexpr bool is_turret(EntityKind k) {
  return k == EntityKind::GUNNER || k == EntityKind::SENTINEL || k == EntityKind::LAUNCHER;
}
// Everything but a builder bot occupies its tile(s) as a building; cores and
// turrets are units and buildings at once.
constexpr bool is_building(EntityKind k) { return k != EntityKind::BUILDER_BOT; }

}  // namespace velim::game
