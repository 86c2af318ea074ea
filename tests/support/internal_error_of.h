// For C++ tests of the game core: the text of the InternalError that `f`
// throws, or "no error", so a test states a broken invariant's message in one
// comparison.
#pragma once

#include <string>

#include "game_map/internal_error.h"

namespace velim {

template <class F>
std::string internal_error_of(F&& f) {
  try {
    f();
  } catch (const InternalError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace velim
