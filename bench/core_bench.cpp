// Round-end processing and replay writing over the game core, with no Python
// involved. ./velim bench runs this binary and reads its JSON.
//
//   end_round/<bands>: one round end on a board of <bands> bands of team A's
//     conveyor lines, splitters and harvesters flowing into cores; 12 bands
//     make the 60x60 board of about 600 buildings, 24 the same board doubled
//     (60x120). The flow is in its steady state: every line full and moving.
//   write_replay: encoding and writing the replay of a 1000-round match on
//     the 60x60 board with unit turns recorded beside the resource flow.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "formats/replay_writer.h"
#include "game/round.h"

namespace velim::game {
namespace {

constexpr int kWidth = 60;
constexpr int kMaxRounds = 1000;

// One band of four rows: a core of team A on the west edge, two conveyor
// lines flowing west into it with a splitter in each, and a row of
// harvesters on ore feeding the lower line from the south.
std::vector<std::string> band_rows() {
  std::string line = "AA";
  for (int x = 2; x < 22; ++x) line += (x == 12 ? 'W' : '<');
  std::string harvesters = "..";
  for (int x = 2; x < 22; ++x) harvesters += (x % 2 == 0 ? 'H' : 'o');
  std::vector<std::string> rows = {line, line, harvesters, std::string(22, '.')};
  for (std::string& r : rows) r.resize(kWidth, '.');
  return rows;
}

std::vector<std::string> board_rows(int bands) {
  std::vector<std::string> rows;
  for (int b = 0; b < bands; ++b) {
    for (const std::string& r : band_rows()) rows.push_back(r);
  }
  // Team B's core, and the rest of the board as open floor.
  const int height = bands * 5;
  while (static_cast<int>(rows.size()) < height) rows.emplace_back(kWidth, '.');
  rows[height - 2].replace(kWidth - 2, 2, "BB");
  rows[height - 1].replace(kWidth - 2, 2, "BB");
  return rows;
}

// Rounds played before timing: every harvester has emitted and every line
// carries a unit on each tile, so later rounds all do the same work.
constexpr int kWarmRounds = 60;

fixture::Board warm_board(int bands) {
  fixture::Board b = fixture::board(board_rows(bands));
  for (int i = 0; i < kWarmRounds; ++i) {
    b.game.recorder.new_turn();
    end_round(b.game);
  }
  return b;
}

void end_round_bench(benchmark::State& state) {
  const int bands = static_cast<int>(state.range(0));
  fixture::Board b = warm_board(bands);
  int rounds = kWarmRounds;
  for (auto _ : state) {
    // A match has at most 1000 rounds: start again from a warm board rather
    // than let the recorder grow past any real match.
    if (rounds == kMaxRounds) {
      state.PauseTiming();
      b = warm_board(bands);
      rounds = kWarmRounds;
      state.ResumeTiming();
    }
    b.game.recorder.new_turn();
    end_round(b.game);
    ++rounds;
  }
  state.counters["buildings"] = static_cast<double>(b.game.entities.size());
  state.counters["tiles"] = static_cast<double>(kWidth * bands * 5);
}
BENCHMARK(end_round_bench)->Name("end_round")->Arg(12)->Arg(24)->Unit(benchmark::kMicrosecond);

// A recorder as a 1000-round match leaves it: the resource flow of the board
// and 60 unit turns per round, each with a move, its cooldown and a log line.
game::Recorder busy_recorder() {
  fixture::Board b = fixture::board(board_rows(12));
  for (int round = 0; round < kMaxRounds; ++round) {
    b.game.recorder.new_turn();
    for (uint32_t unit = 1; unit <= 60; ++unit) {
      b.game.recorder.append(game::UnitMoved{unit, Pos{static_cast<int32_t>(unit % 60), round % 60}});
      b.game.recorder.append(game::MoveCooldownSet{unit, 1});
      b.game.recorder.append(game::UnitLog{.id = unit, .text = "heading to ore " + std::to_string(round) + "\n"});
    }
    end_round(b.game);
  }
  return std::move(b.game.recorder);
}

void write_replay_bench(benchmark::State& state) {
  const game::Recorder recorder = busy_recorder();
  const std::string path =
      (std::filesystem::temp_directory_path() / ("velim-bench-" + std::to_string(::getpid()) + ".replay26")).string();
  size_t bytes = 0;
  for (auto _ : state) {
    if (formats::write_replay(recorder, path, Team::A, std::nullopt, "titanium_collected")) {
      state.SkipWithError("the replay could not be written");
      break;
    }
  }
  std::error_code ignored;
  bytes = std::filesystem::file_size(path, ignored);
  std::filesystem::remove(path, ignored);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(write_replay_bench)->Name("write_replay")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velim::game

BENCHMARK_MAIN();
