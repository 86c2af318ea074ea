// Turn marks: lines in the process's standard error that say whose turn the
// text after them belongs to, so a host that reads that stream can tell which
// unit wrote a traceback or a line to stderr, and in which round.
//
// A host asks for marks by giving the engine a secret token: it names, in the
// environment variable VELIM_TURN_MARKS_FD, a file descriptor from which the
// engine reads the token (to its end) before any bot code runs. Bots never
// see the token, so a line a bot writes cannot pass for a mark. Without the
// variable the engine writes no marks and its standard error is unchanged.
//
// A mark is one line (it may follow a bot's unfinished line on the same line):
//   "\x1e" "velim-mark " TOKEN " " WHAT " " ROUND " " UNIT " " TEAM " " KIND "\n"
// WHAT: "turn" (the unit's turn starts; its preparation on its first turn),
// "raised" (the traceback of the exception that ends the unit follows),
// "late" (the turn ran past its time limit), "round_end" (the round's turns
// are over; UNIT is -1, TEAM and KIND "-"), "leftovers" (the unit's sandbox
// ends; its finalizers run). TEAM is "A" or "B"; KIND the entity kind's name
// ("builder_bot", "core", "gunner", "sentinel", "launcher").
#pragma once

#include <cstdint>
#include <string>

#include "game_map/codes.h"

namespace velim::runner {

inline constexpr char kTurnMarksVariable[] = "VELIM_TURN_MARKS_FD";

// The token from the descriptor that the environment names, which is then
// closed and taken out of the environment; empty when marks were not asked
// for or the token cannot be read.
std::string take_turn_marks_token();

// Writes one mark to standard error. `team` is 0 (A), 1 (B) or -1 (none).
void write_turn_mark(const std::string& token, const char* what, std::int32_t round, std::int32_t unit, int team,
                     game_map::EntityKind kind);

}  // namespace velim::runner
