// Cost of the round end on dense logistics boards, and how it grows when the
// board doubles in each direction. Prints figures; asserts nothing.
//
//   build/tests/game/game_end_round_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "game/round.h"
#include "game/stats.h"

namespace velim::game {
namespace {

struct Counts {
  int conveyors = 0;
  int splitters = 0;
  int harvesters = 0;
};

void put(GameState& g, EntityKind kind, Pos p, Direction d, Counts& counts) {
  Entity e;
  e.id = next_id(g);
  e.kind = kind;
  e.team = Team::A;
  e.position = p;
  e.hp = e.max_hp = stats(kind).max_hp;
  e.direction = d;
  insert_entity(g, e);
  team_state(g, Team::A).scale += stats(kind).scale_weight;
  if (kind == EntityKind::HARVESTER) g.harvesters.push_back(e.id);
  g.game_map.tile(p).building = e.id;
  counts.conveyors += kind == EntityKind::CONVEYOR;
  counts.splitters += kind == EntityKind::SPLITTER;
  counts.harvesters += kind == EntityKind::HARVESTER;
}

// Every sixth row a westward line of conveyors (every tenth tile a splitter)
// fed by harvesters on the ore row above it. Collected: all lines join a
// northward collector in column 0 that ends in team A's core; it saturates,
// so most lines stay full and only one path moves per round. Flowing: each
// line ends in a core of its own, so whole lines advance every round.
GameState logistics_board(int32_t n, bool flowing, Counts& counts) {
  using game_map::Environment;
  game_map::LoadedMap map;
  map.rows.assign(static_cast<size_t>(n), std::vector<Environment>(static_cast<size_t>(n), Environment::EMPTY));
  for (int32_t y = 2; y + 3 < n; y += 6) {
    for (int32_t x = 2; x < n; x += 2)
      map.rows[static_cast<size_t>(y - 1)][static_cast<size_t>(x)] = Environment::ORE_TITANIUM;
  }
  map.cores = {{Pos{0, 0}, Team::A}, {Pos{n - 2, n - 2}, Team::B}};
  if (flowing) {
    for (int32_t y = 2; y + 3 < n; y += 6) map.cores.push_back({Pos{0, y}, Team::A});
  }
  GameState g = new_game(map, 1);
  if (!flowing) {
    for (int32_t y = 2; y < n - 2; ++y) put(g, EntityKind::CONVEYOR, Pos{0, y}, Direction::NORTH, counts);
  }
  for (int32_t y = 2; y + 3 < n; y += 6) {
    for (int32_t x = flowing ? 2 : 1; x < n; ++x) {
      const EntityKind kind = x % 10 == 5 ? EntityKind::SPLITTER : EntityKind::CONVEYOR;
      put(g, kind, Pos{x, y}, Direction::WEST, counts);
      if (x >= 2 && x % 2 == 0) put(g, EntityKind::HARVESTER, Pos{x, y - 1}, Direction::CENTRE, counts);
    }
  }
  return g;
}

void measure(int32_t n, bool flowing, int rounds) {
  Counts counts;
  GameState g = logistics_board(n, flowing, counts);
  for (int r = 0; r < 50; ++r) {  // fill the lines and grow the scratch buffers
    g.recorder.new_turn();
    end_round(g);
  }
  size_t transfers = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    g.recorder.new_turn();
    end_round(g);
    for (const game::Event& e : g.recorder.turns().back()) {
      if (const auto* t = std::get_if<game::ResourceTransfers>(&e)) transfers += t->transfers.size();
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-9s %3dx%-3d  %5d conveyors %4d splitters %5d harvesters  %7.1f transfers/round  %8.2f us/round\n",
              flowing ? "flowing" : "collected", n, n, counts.conveyors, counts.splitters, counts.harvesters,
              static_cast<double>(transfers) / rounds, seconds * 1e6 / rounds);
}

}  // namespace
}  // namespace velim::game

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  for (bool flowing : {false, true}) {
    velim::game::measure(60, flowing, rounds);
    velim::game::measure(120, flowing, rounds);
    velim::game::measure(240, flowing, rounds / 4 > 0 ? rounds / 4 : 1);
  }
  return 0;
}
