// The runner's input and output records: what run_game hands to the match
// and what the match hands back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velim::runner {

struct MatchConfig {
  std::string player_a;               // team A's bot main file
  std::string player_b;               // team B's bot main file
  std::string replay;                 // where the replay is written at the end
  std::string map_path;               // the map file
  std::filesystem::path engine_root;  // holds the velim package (in itself or in "py")
  std::uint64_t turn_timeout_ms = 0;  // 0: no time limit
  std::uint64_t seed = 1;
};

enum class Winner : std::uint8_t { A = 0, B = 1, DRAW = 2 };

struct MatchResult {
  std::optional<std::string> resign_message;
  std::string win_condition;
  std::uint64_t a_units = 0, a_buildings = 0, b_units = 0, b_buildings = 0;
  std::int32_t turns = 0;
  std::int32_t a_titanium = 0, a_titanium_collected = 0;
  std::int32_t b_titanium = 0, b_titanium_collected = 0;
  Winner winner = Winner::DRAW;
};

}  // namespace velim::runner
