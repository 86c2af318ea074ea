#include "game/recorder.h"

#include <utility>

#include "game_map/internal_error.h"

namespace velim::game {

Recorder::Recorder(const LoadedMap& map) : tile_rows_(map.rows), cores_(map.cores) {}

Recorder::Recorder(std::vector<std::vector<Environment>> tile_rows, std::vector<MapCore> cores)
    : tile_rows_(std::move(tile_rows)), cores_(std::move(cores)) {}

void Recorder::new_turn() {
  turns_.emplace_back();
  // A busy round holds a few hundred events; reserving up front saves the
  // first handful of regrowths of every turn.
  turns_.back().reserve(64);
}

void Recorder::append(Event event) {
  if (turns_.empty()) throw InternalError("append called before new_turn");
  turns_.back().push_back(std::move(event));
}

}  // namespace velim::game
