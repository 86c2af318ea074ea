// The game state: the one mutable record of a match, and the lookups over it.
// Created once from the loaded map, then changed only by the operations in
// game/build.h, game/movement.h, game/turret.h, game/distribute.h and
// game/round.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "game/entity.h"
#include "game/entity_kind.h"
#include "game/random_source.h"
#include "game/recorder.h"
#include "game/stats.h"
#include "game/tiles.h"
#include "game_map/game_map.h"
#include "game_map/loaded_map.h"

namespace velim::game {

struct TeamState {
  // Bots read the committed half and write the pending half; the round end
  // copies pending over committed.
  std::array<uint32_t, kStoreSlots> store_committed{};
  std::array<uint32_t, kStoreSlots> store_pending{};
  int32_t titanium = kStartingTitanium;
  int32_t titanium_collected = 0;  // delivered to the team's cores by resource flow
  int32_t ammo = kStartingAmmo;
  int32_t last_convert_round = -1;
  int32_t scale = kStartingScale;  // thousandths; 1000 + weights of the living estate
  bool resigned = false;           // some bot of the team resigned during the match

  friend bool operator==(const TeamState&, const TeamState&) = default;
};

// The copy of a team that the RoundStats event carries.
game::TeamRecord team_record(const TeamState& t);

// When each resource edge (a feeder tile to a cardinal neighbour) last
// carried a unit. Every edge joins two cardinal neighbours, so the table is
// dense: four slots per tile, sized once with the board, and a lookup is an
// index computation.
class EdgeTable {
 public:
  EdgeTable() = default;
  EdgeTable(int32_t width, int32_t height);

  // Round counter of the last transfer from `source` to the cardinal
  // neighbour `sink`, or nothing if the edge was never used.
  std::optional<int32_t> last_used(Pos source, Pos sink) const {
    const int32_t r = last_round_[slot(source, sink)];
    return r < 0 ? std::nullopt : std::optional<int32_t>(r);
  }
  void set(Pos source, Pos sink, int32_t round) { last_round_[slot(source, sink)] = round; }

 private:
  // Slot of the edge: the source's row-major index times four plus the
  // cardinal step (north, east, south, west) to the sink.
  size_t slot(Pos source, Pos sink) const;

  int32_t width_ = 0;
  std::vector<int32_t> last_round_;  // -1 = never used; round counters are never negative
};

// Working buffers of resource flow, kept across rounds so that a round end
// allocates nothing once they have grown to the board's needs. Their content
// is meaningless between calls.
struct DistributeScratch {
  struct Candidate {
    double key;       // priority + a uniform fraction
    uint32_t source;  // row-major tile indexes
    uint32_t sink;
  };
  std::vector<Entity*> building_at;               // per tile: its building, looked up once by the survey
  std::vector<uint8_t> not_ready;                 // per tile
  std::vector<uint8_t> out_degree;                // per tile
  std::vector<uint8_t> incoming_count;            // per tile: number of feeders naming it
  std::vector<std::array<uint32_t, 4>> incoming;  // per tile: those feeders in survey order
  std::vector<uint32_t> sinks;         // the tiles some feeder names: as the survey met them, then in (x, y) order
  std::vector<uint32_t> sinks_by_row;  // the same by row: the step between the two counting sorts
  std::vector<uint32_t> sink_counts;   // per row, then per column: the counting sorts' positions
  std::vector<Candidate> heap;
};

struct GameState {
  game_map::GameMap game_map;
  game::Recorder recorder;  // every mutation appends its events here
  EntityStore entities;
  EdgeTable edges;
  game::RandomSource random;         // drawn only by resource flow and the coin flip
  std::vector<uint32_t> unit_order;  // every living unit once, in creation order
  std::vector<uint32_t> harvesters;  // every living harvester once, in creation order
  std::array<TeamState, kTeamNb> teams;
  int32_t round = 0;  // 0 during the first round; raised at each round end
  uint32_t last_id = 0;
  std::optional<Team> resigned;  // the team that resigned last
  // The resigning bot's message (at most 500 code points), for the result.
  std::optional<std::string> resign_message;
  DistributeScratch scratch;

  GameState(const game_map::LoadedMap& map, uint64_t seed);
  GameState(GameState&&) = default;
  GameState& operator=(GameState&&) = default;
  GameState(const GameState&) = delete;
  GameState& operator=(const GameState&) = delete;
};

// The board from the map's rows, the recorder, the random source seeded with
// `seed`, initial team states, and the cores as entities 1, 2, ... in map
// order (no event, no scale). A core footprint off the board fails with
// InternalError "core footprint tile out of bounds: {}"; cores sharing a tile
// fail with "core footprint tile already taken: {}".
GameState new_game(const game_map::LoadedMap& map, uint64_t seed);

// last id + 1, which becomes the new last id. Entities and resource units
// share this counter.
uint32_t next_id(GameState& game);

inline const Entity* entity(const GameState& game, uint32_t id) { return game.entities.find(id); }
inline Entity* entity(GameState& game, uint32_t id) { return game.entities.find(id); }

// Stores a record under its id ("entity id already exists {}"); the creation
// paths add it to unit_order / harvesters themselves.
void insert_entity(GameState& game, const Entity& record);

inline TeamState& team_state(GameState& game, Team t) { return game.teams[team_index(t)]; }
inline const TeamState& team_state(const GameState& game, Team t) { return game.teams[team_index(t)]; }

// Ids in unit_order whose entity belongs to `team`; absent ids are skipped.
int32_t unit_count(const GameState& game, Team team);
// The team's price for a kind at its current scale.
inline int32_t cost_of(const GameState& game, Team team, EntityKind kind) {
  return scaled_cost(kind, team_state(game, team).scale);
}

// The team's core with the lowest id, if it owns one. Resignation removes
// this one when a team owns several: a fixed, reproducible choice.
std::optional<uint32_t> first_core(const GameState& game, Team team);
inline bool owns_core(const GameState& game, Team team) { return first_core(game, team).has_value(); }

// Consistency of the whole state: tile cross-references both ways, the two id
// lists against the store, scales against the living estate, hit points and
// cooldowns in range, ids below the counter. Returns a description of every
// broken invariant, empty when the state is sound. For tests and debug builds.
std::string state_problems(const GameState& game);

}  // namespace velim::game
