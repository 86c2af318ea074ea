// The match sequence: prepares the calling interpreter, checks and
// trial-loads both bots, plays the match and writes the replay.
#pragma once

#include <optional>

#include "runner/match_config.h"

namespace velim::runner {

// Plays one whole match on the calling thread, which holds the GIL.
// Returns the result, or nothing with a Python exception set in the calling
// interpreter. A bot that fails its source check or its trial load ends the
// host process (exit 10, 11 or 12) and this never returns.
std::optional<MatchResult> run_match(const MatchConfig& config);

}  // namespace velim::runner
