// The game's numbers: per-kind stats, action effects, the economy and the
// unit cap. Everything is a constant; rules read it, nothing writes it.
#pragma once

#include <cstdint>

#include "game/entity_kind.h"

namespace velim::game {

struct KindStats {
  int32_t max_hp;            // also the starting hit points
  int32_t base_cost;         // titanium before scaling; 0 = not buildable
  int32_t scale_weight;      // thousandths added to the team's cost scale
  int32_t vision_radius_sq;  // 0 for buildings that are not units
};

// Indexed by EntityKind code.
inline constexpr KindStats KIND_STATS[ENTITY_KIND_NB] = {
    /* BUILDER_BOT */ {40, 30, 200, 20},
    /* CORE        */ {500, 0, 0, 36},
    /* GUNNER      */ {25, 20, 200, 13},
    /* SENTINEL    */ {40, 30, 200, 32},
    /* LAUNCHER    */ {30, 20, 100, 26},
    /* CONVEYOR    */ {20, 3, 10, 0},
    /* SPLITTER    */ {20, 6, 10, 0},
    /* HARVESTER   */ {30, 20, 50, 0},
    /* BARRIER     */ {30, 3, 10, 0},
};

constexpr const KindStats& stats(EntityKind k) { return KIND_STATS[kind_index(k)]; }

// Economy.
inline constexpr int32_t STARTING_TITANIUM = 500;
inline constexpr int32_t STARTING_AMMO = 0;
inline constexpr int32_t STARTING_SCALE = 1000;  // thousandths: 100.0 percent
inline constexpr int32_t PASSIVE_INCOME = 10;    // paid when round & 3 == 3
inline constexpr int32_t RESOURCE_VALUE = 10;    // titanium per unit delivered to a core
inline constexpr int32_t HARVESTER_PERIOD = 4;   // timer after each emission
inline constexpr int32_t UNIT_CAP = 50;          // units per team
inline constexpr int32_t ROUND_LIMIT = 1000;
inline constexpr int STORE_SLOTS = 16;

// Action effects. Attack, heal and rotation prices are never scaled.
inline constexpr int32_t BUILD_COOLDOWN = 1;  // added to the builder's action cooldown
inline constexpr int32_t SPAWN_COOLDOWN = 1;  // set on the core
inline constexpr int32_t MOVE_COOLDOWN = 1;   // set on the mover
inline constexpr int32_t BOT_ATTACK_COST = 2;
inline constexpr int32_t BOT_ATTACK_DAMAGE = 2;
inline constexpr int32_t BOT_ATTACK_COOLDOWN = 1;
inline constexpr int32_t HEAL_COST = 1;
inline constexpr int32_t HEAL_AMOUNT = 4;
inline constexpr int32_t HEAL_COOLDOWN = 1;
inline constexpr int32_t GUNNER_AMMO = 4;
inline constexpr int32_t GUNNER_DAMAGE = 7;
inline constexpr int32_t GUNNER_RANGE_SQ = 13;
inline constexpr int32_t GUNNER_COOLDOWN = 1;
inline constexpr int32_t GUNNER_ROTATE_COST = 10;
inline constexpr int32_t GUNNER_ROTATE_COOLDOWN = 1;
inline constexpr int32_t SENTINEL_AMMO = 10;
inline constexpr int32_t SENTINEL_DAMAGE = 18;
inline constexpr int32_t SENTINEL_RANGE_SQ = 32;
inline constexpr int32_t SENTINEL_COOLDOWN = 2;
inline constexpr int32_t LAUNCHER_AMMO = 0;
inline constexpr int32_t LAUNCHER_RANGE_SQ = 26;
inline constexpr int32_t LAUNCHER_PICKUP_DIST_SQ = 2;  // the eight tiles around it
inline constexpr int32_t LAUNCHER_COOLDOWN = 1;

// floor(base * scale / 1000), product first, in 32-bit arithmetic. The scale
// never drops below 1000, so the price is never negative.
constexpr int32_t scaled_cost(int32_t base_cost, int32_t scale) { return base_cost * scale / 1000; }
constexpr int32_t scaled_cost(EntityKind k, int32_t scale) { return scaled_cost(stats(k).base_cost, scale); }

// The scale as bots see it: 1000 thousandths is 100.0 percent.
constexpr double scale_percent(int32_t scale) { return scale * 100.0 / 1000.0; }

}  // namespace velim::game
