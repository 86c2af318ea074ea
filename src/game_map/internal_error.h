// The one exception type for a broken engine invariant. Every core module
// throws it with a fixed text ("append called before new_turn", "unknown unit
// id 7", ...); the bindings turn it into the internal-fault exception inside a
// bot call and into an ordinary exception for the caller of run_game.
#pragma once

#include <stdexcept>

namespace velim {

struct InternalError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace velim
