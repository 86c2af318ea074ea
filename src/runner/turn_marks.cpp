/*
 * Reads the token once from an inherited descriptor, then builds each mark as one line of
 * space-separated fields. Nothing is kept here between calls: the caller holds the token and
 * passes it to every write. A second take finds the variable gone and returns empty.
 */
#include "runner/turn_marks.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "runner/py_util.h"

namespace velim::runner {

namespace {

constexpr size_t kLongestToken = 256;

const char* kind_name(game_map::EntityKind kind) {
  switch (kind) {
    case game_map::EntityKind::BUILDER_BOT:
      return "builder_bot";
    case game_map::EntityKind::CORE:
      return "core";
    case game_map::EntityKind::GUNNER:
      return "gunner";
    case game_map::EntityKind::SENTINEL:
      return "sentinel";
    case game_map::EntityKind::LAUNCHER:
      return "launcher";
    default:
      return "-";
  }
}

// Tokens are plain words: anything else would break the line's fields.
bool plain_word(std::string_view token) {
  if (token.empty() || token.size() > kLongestToken) return false;
  for (char c : token) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string take_turn_marks_token() {
  const char* named = std::getenv(kTurnMarksVariable);
  if (named == nullptr) return {};
  char* end = nullptr;
  const long fd = std::strtol(named, &end, 10);
  // The whole value must be a number, so "7x" is refused; 0 to 2 are refused so that no standard
  // stream is drained and closed, and the upper bound keeps the cast to int exact.
  const bool valid = end != named && *end == '\0' && fd > STDERR_FILENO && fd < 1 << 20;
  ::unsetenv(kTurnMarksVariable);
  if (!valid) return {};
  std::string token;
  char buffer[128];
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(fd), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    token.append(buffer, static_cast<size_t>(n));
    // Bounds a descriptor that never ends: at most 256 + 128 = 384 bytes are held.
    if (token.size() > kLongestToken) break;
  }
  ::close(static_cast<int>(fd));
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  return plain_word(token) ? token : std::string();
}

void write_turn_mark(const std::string& token, const char* what, std::int32_t round, std::int32_t unit, int team,
                     game_map::EntityKind kind) {
  // The hex escape ends at 'v', which is no hex digit.
  std::string line = "\x1evelim-mark ";
  line += token;
  line += ' ';
  line += what;
  line += ' ';
  line += std::to_string(round);
  line += ' ';
  line += std::to_string(unit);
  line += team == 0 ? " A " : team == 1 ? " B " : " - ";
  // Without a team the kind is ignored: round 12 ends as "round_end 12 -1 - -".
  line += team < 0 ? "-" : kind_name(kind);
  write_stderr_line(line);
}

}  // namespace velim::runner
