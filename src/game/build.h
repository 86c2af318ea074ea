// Entities coming and going: the seven builds, spawning a builder bot, and
// removal. The Controller has checked every condition a bot can get wrong
// (cooldowns, adjacency, free tile, terrain, unit cap, price); these
// operations re-check only what keeps the state consistent and throw
// InternalError otherwise.
#pragma once

#include <cstdint>

#include "game/game_state.h"

namespace velim::game {

// Each build, in order: look up the builder ("unknown builder bot"); for a
// turret the unit cap ("team {} is at the unit cap"); charge the scaled price
// at the team's current scale; issue the id; mark the tile; make the record;
// add_entity. Returns the new entity's id. Records ActionCooldownSet (builder),
// BuildingBuilt, EntitySnapshot (new entity).
uint32_t build_conveyor(GameState& game, uint32_t builder, Pos p, Direction direction);
uint32_t build_splitter(GameState& game, uint32_t builder, Pos p, Direction direction);
uint32_t build_harvester(GameState& game, uint32_t builder, Pos p);
uint32_t build_barrier(GameState& game, uint32_t builder, Pos p);
uint32_t build_gunner(GameState& game, uint32_t builder, Pos p, Direction direction);
uint32_t build_sentinel(GameState& game, uint32_t builder, Pos p, Direction direction);
uint32_t build_launcher(GameState& game, uint32_t builder, Pos p);

// The common tail of every build: raises the team's scale, stores the record,
// appends it to unit_order or harvesters, raises the builder's action
// cooldown by 1 and records the three build events.
void add_entity(GameState& game, uint32_t builder, const Entity& record);

// A core spawns a builder bot on `p`: charges 30 scaled, stores the bot at
// the end of unit_order, raises the scale by 200, sets the core's action
// cooldown to 1. Records EntitySnapshot (bot), ActionCooldownSet (core, 1).
uint32_t spawn_builder_bot(GameState& game, uint32_t core, Pos p);

// Removes any entity ("unknown unit id {}"): builder bots through
// remove_builder_bot, every other kind through remove_building.
void remove_entity(GameState& game, uint32_t id);
// Takes a building (core and turrets included) out of the store, the id
// lists and its tiles, lowers the scale, records EntityRemoved. A bot on its
// tile stays; a carried resource unit disappears with it.
void remove_building(GameState& game, uint32_t id);
// Takes a builder bot out of the store, its tile and unit_order, lowers the
// scale by 200, records EntityRemoved.
void remove_builder_bot(GameState& game, uint32_t id);

}  // namespace velim::game
