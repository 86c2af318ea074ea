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
inline constexpr KindStats kKindStats[kEntityKindNb] = {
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

constexpr const KindStats& stats(EntityKind k) { return kKindStats[kind_index(k)]; }

// Economy.
inline constexpr int32_t kStartingTitanium = 500;
inline constexpr int32_t kStartingAmmo = 0;
inline constexpr int32_t kStartingScale = 1000;  // thousandths: 100.0 percent
inline constexpr int32_t kPassiveIncome = 10;    // paid when round & 3 == 3
inline constexpr int32_t kResourceValue = 10;    // titanium per unit delivered to a core
inline constexpr int32_t kHarvesterPeriod = 4;   // timer after each emission
inline constexpr int32_t kUnitCap = 50;          // units per team
inline constexpr int32_t kRoundLimit = 1000;
inline constexpr int kStoreSlots = 16;

// Action effects. Attack, heal and rotation prices are never scaled.
inline constexpr int32_t kBuildCooldown = 1;  // added to the builder's action cooldown
inline constexpr int32_t kSpawnCooldown = 1;  // set on the core
inline constexpr int32_t kMoveCooldown = 1;   // set on the mover
inline constexpr int32_t kBotAttackCost = 2;
inline constexpr int32_t kBotAttackDamage = 2;
inline constexpr int32_t kBotAttackCooldown = 1;
inline constexpr int32_t kHealCost = 1;
inline constexpr int32_t kHealAmount = 4;
inline constexpr int32_t kHealCooldown = 1;
inline constexpr int32_t kGunnerAmmo = 4;
inline constexpr int32_t kGunnerDamage = 7;
inline constexpr int32_t kGunnerRangeSq = 13;
inline constexpr int32_t kGunnerCooldown = 1;
inline constexpr int32_t kGunnerRotateCost = 10;
inline constexpr int32_t kGunnerRotateCooldown = 1;
inline constexpr int32_t kSentinelAmmo = 10;
inline constexpr int32_t kSentinelDamage = 18;
inline constexpr int32_t kSentinelRangeSq = 32;
inline constexpr int32_t kSentinelCooldown = 2;
inline constexpr int32_t kLauncherAmmo = 0;
inline constexpr int32_t kLauncherRangeSq = 26;
inline constexpr int32_t kLauncherPickupDistSq = 2;  // the eight tiles around it
inline constexpr int32_t kLauncherCooldown = 1;

// floor(base * scale / 1000), product first, in 32-bit arithmetic. The scale
// never drops below 1000, so the price is never negative.
constexpr int32_t scaled_cost(int32_t base_cost, int32_t scale) { return base_cost * scale / 1000; }
constexpr int32_t scaled_cost(EntityKind k, int32_t scale) { return scaled_cost(stats(k).base_cost, scale); }

// The scale as bots see it: 1000 thousandths is 100.0 percent.
constexpr double scale_percent(int32_t scale) { return scale * 100.0 / 1000.0; }

}  // namespace velim::game
