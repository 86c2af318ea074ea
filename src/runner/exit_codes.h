// The exit codes with which the engine ends its host process on a team's
// account: a bot that failed its checks or its load, did not stop by its
// hard deadline, changed what every interpreter shares, or took more than
// its share of the process. The host reads whose loss the ending is from
// the code alone (tools/tournament/ending.py, held to this file by its test).
#pragma once

namespace velim::runner {

inline constexpr int kTeamAExit = 10;
inline constexpr int kTeamBExit = 11;
inline constexpr int kBothTeamsExit = 12;  // both bots failed the same step

// The code for `team` (0 A, 1 B).
constexpr int team_exit_code(int team) { return team == 0 ? kTeamAExit : kTeamBExit; }

}  // namespace velim::runner
