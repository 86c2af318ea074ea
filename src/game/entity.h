// The entity record and the entity store.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "game/entity_kind.h"
#include "game/stats.h"
#include "game_map/geometry.h"

namespace velim::game {

using game_map::Direction;
using game_map::Pos;

// One record type for every kind. The common fields come first; the rest are
// meaningful only for the kinds named beside them and stay at their defaults
// otherwise.
struct Entity {
  uint32_t id = 0;
  EntityKind kind = EntityKind::BARRIER;
  Team team = Team::A;
  Pos position;  // a core's north-west footprint tile
  int32_t hp = 0;
  int32_t max_hp = 0;

  // Units. Only builder bots ever raise move_cooldown.
  int32_t action_cooldown = 0;
  int32_t move_cooldown = 0;
  // Gunner and sentinel (any compass direction), conveyor and splitter
  // (cardinal only).
  Direction direction = Direction::CENTRE;
  // Conveyor and splitter: the one resource unit carried, if any.
  std::optional<uint32_t> held;
  // Harvester: rounds until it may emit again; 0 = ready.
  int32_t timer = 0;
  // Core: resource units delivered during the current distribution.
  uint64_t received = 0;

  friend bool operator==(const Entity&, const Entity&) = default;
};

// A new record of `kind` at full hit points, every other field at its default.
inline Entity new_entity(uint32_t id, EntityKind kind, Team team, Pos position) {
  Entity e;
  e.id = id;
  e.kind = kind;
  e.team = team;
  e.position = position;
  e.hp = e.max_hp = stats(kind).max_hp;
  return e;
}

// Living entities by id. Ids are issued densely by one counter and never
// reused, so a table indexed by id gives O(1) lookup; resource-unit ids leave
// empty slots, which cost one byte of flag each beyond the record.
class EntityStore {
 public:
  const Entity* find(uint32_t id) const { return id < slots_.size() && slots_[id] ? &*slots_[id] : nullptr; }
  Entity* find(uint32_t id) { return id < slots_.size() && slots_[id] ? &*slots_[id] : nullptr; }
  bool contains(uint32_t id) const { return find(id) != nullptr; }

  // Stores the record under its id; fails with "entity id already exists {}".
  void insert(const Entity& record);
  // Takes the record out; nothing if absent.
  std::optional<Entity> take(uint32_t id);

  size_t size() const { return count_; }

  // Every living entity in id order (tests and consistency checks; no game
  // rule depends on store order).
  template <class F>
  void for_each(F&& f) const {
    for (const auto& slot : slots_) {
      if (slot) f(*slot);
    }
  }

 private:
  std::vector<std::optional<Entity>> slots_;
  size_t count_ = 0;
};

}  // namespace velim::game
