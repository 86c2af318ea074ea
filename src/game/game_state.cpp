/*
 * Builds the starting state of a match from a loaded map, answers lookups over it and audits it.
 * The constructor enters each core in the store, in unit_order and on its footprint tiles, and
 * leaves last_id at the highest id used so that next_id carries on from there. The lookups walk
 * unit_order and resolve each id through the store. state_problems changes nothing: it checks
 * tiles against the store, then the store against tiles, lists and team scales, so a link broken
 * on one side only still shows.
 */
#include "game/game_state.h"

#include <algorithm>

#include "game/fault.h"

namespace velim::game {

// Copies every field except the resigned flag, which the record does not receive.
game::TeamRecord team_record(const TeamState& t) {
  game::TeamRecord r;
  r.committed_store = t.store_committed;
  r.pending_store = t.store_pending;
  r.titanium = t.titanium;
  r.titanium_collected = t.titanium_collected;
  r.ammo = t.ammo;
  r.last_convert_round = t.last_convert_round;
  r.scale = t.scale;
  return r;
}

// The factors are widened before multiplying, so the product is not computed in 32 bits. Border
// tiles get four slots as well, which keeps the index formula uniform.
EdgeTable::EdgeTable(int32_t width, int32_t height)
    : width_(width), last_round_(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, -1) {}

// On a board 10 wide, the edge from (3, 2) to (4, 2) has dx 1 and dy 0, so step 1; the tile index
// is 2 * 10 + 3 = 23 and the slot 93. The reverse edge starts at tile 24 with step 3 and gets slot
// 99, so the two directions are kept apart. The source must be on the board and the sink a
// cardinal neighbour: neither is checked, and whatever is not north, east or south counts as west.
size_t EdgeTable::slot(Pos source, Pos sink) const {
  const int32_t dx = sink.x - source.x;
  const int32_t dy = sink.y - source.y;
  // North 0, east 1, south 2, west 3.
  const size_t step = dy < 0 ? 0 : dx > 0 ? 1 : dy > 0 ? 2 : 3;
  const size_t tile = static_cast<size_t>(source.y) * static_cast<size_t>(width_) + static_cast<size_t>(source.x);
  return tile * 4 + step;
}

// Members initialise in declaration order and edges reads the board's dimensions, so game_map must
// stay declared before edges in GameState.
GameState::GameState(const game_map::LoadedMap& map, uint64_t seed)
    : game_map(map.rows),
      recorder(map),
      edges(game_map.width(), game_map.height()),
      random(game::seed_generator(seed)) {
  // Only the buffers indexed by tile are sized here; the sink lists and the heap start empty.
  const size_t tiles = game_map.tile_count();
  scratch.building_at.resize(tiles);
  scratch.not_ready.resize(tiles);
  scratch.out_degree.resize(tiles);
  scratch.incoming_count.resize(tiles);
  scratch.incoming.resize(tiles);

  // Raised before use, so the first core gets 1 and no entity has id 0, which state_problems
  // reports as unissued.
  uint32_t id = 0;
  for (const game_map::MapCore& c : map.cores) {
    ++id;
    entities.insert(new_entity(id, EntityKind::CORE, c.team, c.position));
    unit_order.push_back(id);
    for (Pos p : game_map::footprint(EntityKind::CORE, c.position)) {
      // Must come before the tile lookup below, which needs a position on the board.
      if (!game_map.in_bounds(p)) fault("core footprint tile out of bounds: ", p);
      game_map::Tile& t = game_map.tile(p);
      // Overlapping cores would overwrite each other's tiles.
      if (t.building) fault("core footprint tile already taken: ", p);
      t.building = id;
    }
  }
  last_id = id;
}

GameState new_game(const game_map::LoadedMap& map, uint64_t seed) { return GameState(map, seed); }

uint32_t next_id(GameState& game) { return ++game.last_id; }

void insert_entity(GameState& game, const Entity& record) { game.entities.insert(record); }

int32_t unit_count(const GameState& game, Team team) {
  int32_t n = 0;
  // Counts every kind the list holds, cores included: a team with one core and two builder bots
  // yields 3.
  for (uint32_t id : game.unit_order) {
    const Entity* e = game.entities.find(id);
    if (e != nullptr && e->team == team) ++n;
  }
  return n;
}

std::optional<uint32_t> first_core(const GameState& game, Team team) {
  // unit_order is in creation order, which is id order.
  for (uint32_t id : game.unit_order) {
    const Entity* e = game.entities.find(id);
    if (e != nullptr && e->kind == EntityKind::CORE && e->team == team) return id;
  }
  return std::nullopt;
}

namespace {

std::string id_text(uint32_t id) { return std::to_string(id); }

}  // namespace

std::string state_problems(const GameState& game) {
  std::string out;
  auto problem = [&out](const std::string& text) {
    out += text;
    out += '\n';
  };
  const game_map::GameMap& map = game.game_map;

  // Tiles against the store.
  for (size_t i = 0; i < map.tile_count(); ++i) {
    const game_map::Tile& t = map.at(i);
    const Pos p = t.position();
    if (map.index(p) != i) problem("tile " + game_map::debug_string(p) + " is stored out of place");
    if (t.building) {
      const Entity* b = game.entities.find(*t.building);
      if (b == nullptr) {
        problem("tile " + game_map::debug_string(p) + " names missing building " + id_text(*t.building));
      } else if (!is_building(b->kind)) {
        problem("tile " + game_map::debug_string(p) + " names non-building " + id_text(b->id));
      } else {
        const auto fp = game_map::footprint(b->kind, b->position);
        // Membership in the footprint is tested, not equality with the position, because a core's
        // position is only its north-west tile.
        if (std::find(fp.begin(), fp.end(), p) == fp.end()) {
          problem("building " + id_text(b->id) + " does not cover tile " + game_map::debug_string(p));
        }
      }
    }
    if (t.builder_bot) {
      const Entity* b = game.entities.find(*t.builder_bot);
      if (b == nullptr || b->kind != EntityKind::BUILDER_BOT || b->position != p) {
        problem("tile " + game_map::debug_string(p) + " names bot " + id_text(*t.builder_bot) +
                " that is not standing there");
      }
      if (t.environment == game_map::Environment::WALL) {
        problem("builder bot on wall " + game_map::debug_string(p));
      }
    }
  }

  // The store against tiles, lists and team scales.
  std::array<int32_t, kTeamNb> scale{kStartingScale, kStartingScale};
  std::vector<uint32_t> units;
  std::vector<uint32_t> harvesters;
  game.entities.for_each([&](const Entity& e) {
    const std::string who = "entity " + id_text(e.id);
    if (e.id == 0 || e.id > game.last_id) problem(who + " has an id the counter has not issued");
    if (e.hp <= 0 || e.hp > e.max_hp) problem(who + " has hp " + std::to_string(e.hp));
    if (e.max_hp != stats(e.kind).max_hp) problem(who + " has the wrong max_hp");
    if (e.action_cooldown < 0 || e.move_cooldown < 0 || e.timer < 0) problem(who + " has a negative cooldown");
    // Units are counted here only while a distribution runs, so this check belongs outside that
    // step.
    if (e.received != 0) problem(who + " has undistributed resources");
    scale[team_index(e.team)] += stats(e.kind).scale_weight;
    if (takes_turns(e.kind)) units.push_back(e.id);
    if (e.kind == EntityKind::HARVESTER) harvesters.push_back(e.id);
    if ((e.kind == EntityKind::CONVEYOR || e.kind == EntityKind::SPLITTER) && !game_map::is_cardinal(e.direction)) {
      problem(who + " faces a non-cardinal direction");
    }
    if ((e.kind == EntityKind::GUNNER || e.kind == EntityKind::SENTINEL) && e.direction == Direction::CENTRE) {
      problem(who + " faces CENTRE");
    }
    if (e.held && (*e.held == 0 || *e.held > game.last_id)) problem(who + " holds an unissued resource id");
    if (e.kind == EntityKind::BUILDER_BOT) {
      // An empty builder_bot also compares unequal to the id, so a tile naming nobody is reported
      // too.
      if (!map.in_bounds(e.position) || map.tile(e.position).builder_bot != e.id) {
        problem(who + " is not named by its tile");
      }
    } else {
      for (Pos p : game_map::footprint(e.kind, e.position)) {
        if (!map.in_bounds(p) || map.tile(p).building != e.id) {
          problem(who + " is not named by its tile " + game_map::debug_string(p));
        }
      }
      // Bounds are tested again because the loop above reports an off-board position but does not
      // stop the visit.
      if (e.kind == EntityKind::HARVESTER && map.in_bounds(e.position) &&
          map.tile(e.position).environment != game_map::Environment::ORE_TITANIUM) {
        problem(who + " is a harvester off ore");
      }
    }
  });
  // for_each visits in id order, which is creation order.
  if (units != game.unit_order) problem("unit_order is not the living units in creation order");
  if (harvesters != game.harvesters) problem("harvesters is not the living harvesters in creation order");
  for (int t = 0; t < kTeamNb; ++t) {
    if (game.teams[t].scale != scale[t]) {
      problem("team " + std::to_string(t) + " scale " + std::to_string(game.teams[t].scale) + " but estate weighs " +
              std::to_string(scale[t]));
    }
    if (game.teams[t].ammo < 0) problem("team " + std::to_string(t) + " has negative ammo");
  }
  return out;
}

}  // namespace velim::game
