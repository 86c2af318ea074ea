#include "game/entity.h"

#include "game/fault.h"

namespace velim::game {

void EntityStore::insert(const Entity& record) {
  if (contains(record.id)) fault("entity id already exists ", record.id);
  if (record.id >= slots_.size()) {
    // Ids grow one at a time; doubling keeps the growth amortised O(1).
    slots_.resize(std::max<size_t>(record.id + 1, slots_.size() * 2));
  }
  slots_[record.id] = record;
  ++count_;
}

std::optional<Entity> EntityStore::take(uint32_t id) {
  if (!contains(id)) return std::nullopt;
  std::optional<Entity> out = std::move(slots_[id]);
  slots_[id].reset();
  --count_;
  return out;
}

}  // namespace velim::game
