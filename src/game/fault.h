// Internal-consistency failures of the game core: one exception type
// (velim::InternalError) carrying a fixed text. Texts are built only on the
// failure path, never on the happy path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "game_map/geometry.h"
#include "game_map/internal_error.h"

namespace velim::game {

[[noreturn]] inline void fault(std::string_view text) { throw InternalError(std::string(text)); }
[[noreturn]] inline void fault(std::string_view text, uint32_t id) {
  throw InternalError(std::string(text) + std::to_string(id));
}
[[noreturn]] inline void fault(std::string_view text, game_map::Pos p) {
  throw InternalError(std::string(text) + game_map::debug_string(p));
}

}  // namespace velim::game
