// Writes the replay file (one `Replay` message of velim.proto) from the
// recorder and the outcome, once, after the last round.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "game/recorder.h"
#include "game_map/codes.h"

namespace velim::formats {

using game::Recorder;
using game_map::Team;

// The whole file in memory: the recorder's board and turns, then the outcome.
// `winner` is empty for a draw; `resign_message` is written when present
// (even when empty); `win_condition` is always written.
std::string encode_replay(const Recorder& recorder, std::optional<Team> winner,
                          const std::optional<std::string>& resign_message, std::string_view win_condition);

// Encodes the replay and writes it to `path`, creating missing parent
// directories. The bytes go to a temporary file beside the target that is
// renamed over it once complete, so a failed write never leaves a file that
// looks like a finished replay. Returns the operating system's message on
// failure, nothing on success. The recorder is only read.
std::optional<std::string> write_replay(const Recorder& recorder, const std::string& path, std::optional<Team> winner,
                                        const std::optional<std::string>& resign_message,
                                        std::string_view win_condition);

}  // namespace velim::formats
