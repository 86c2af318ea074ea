// Resource flow against a second, deliberately literal implementation of the
// rules: ordered maps and sets keyed by position, a priority queue of
// (key, source, sink), entities looked up by id at every step. The engine's
// distribution uses dense per-tile tables and cached pointers instead; both
// must make the same transfers in the same order, issue the same ids, leave
// the same edge history and draw the random source the same number of times,
// on many random boards over many rounds.
#include <gtest/gtest.h>

#include <map>
#include <queue>
#include <random>
#include <set>
#include <tuple>

#include "board.h"
#include "game/build.h"
#include "game/distribute.h"
#include "game/round.h"

namespace velim::game {
namespace {

constexpr Direction kCardinals[4] = {Direction::NORTH, Direction::EAST, Direction::SOUTH, Direction::WEST};

std::vector<Pos> outputs(const Entity& e) {
  std::vector<Pos> out;
  if (e.kind == EntityKind::HARVESTER) {
    for (Direction d : kCardinals) out.push_back(game_map::add(e.position, d));
  } else if (e.kind == EntityKind::CONVEYOR) {
    out.push_back(game_map::add(e.position, e.direction));
  } else if (e.kind == EntityKind::SPLITTER) {
    for (Direction d : kCardinals) {
      if (d != game_map::opposite(e.direction)) out.push_back(game_map::add(e.position, d));
    }
  }
  return out;
}

bool ready(const Entity& e) {
  if (e.kind == EntityKind::HARVESTER) return e.timer == 0;
  if (e.kind == EntityKind::CONVEYOR || e.kind == EntityKind::SPLITTER) return e.held.has_value();
  return false;
}

bool takes(const Entity& r, Pos source) {
  if (r.kind == EntityKind::CORE) return true;
  if (r.held) return false;
  if (r.kind == EntityKind::CONVEYOR) return source != game_map::add(r.position, r.direction);
  if (r.kind == EntityKind::SPLITTER) return source == game_map::add(r.position, game_map::opposite(r.direction));
  return false;
}

// The distribution exactly as the rules state it, step by step.
std::vector<game::Transfer> reference_distribute(GameState& g) {
  const game_map::GameMap& map = g.game_map;
  auto building = [&](Pos p) -> Entity& { return *entity(g, *map.tile(p).building); };
  std::map<Pos, int> out_degree;
  std::map<Pos, std::vector<Pos>> incoming;
  std::set<Pos> not_ready;
  for (int32_t y = 0; y < map.height(); ++y) {
    for (int32_t x = 0; x < map.width(); ++x) {
      const Pos p{x, y};
      if (!map.tile(p).building) continue;
      const Entity& e = building(p);
      if (!ready(e)) not_ready.insert(p);
      int degree = 0;
      for (Pos q : outputs(e)) {
        if (!map.in_bounds(q) || !map.tile(q).building) continue;
        incoming[q].push_back(p);
        ++degree;
      }
      out_degree[p] = degree;
    }
  }
  using Candidate = std::tuple<double, Pos, Pos>;
  auto by_key = [](const Candidate& a, const Candidate& b) { return std::get<0>(a) < std::get<0>(b); };
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(by_key)> queue(by_key);
  auto push = [&](Pos s, Pos k) {
    int32_t priority = 0;
    if (out_degree[s] == 1 && incoming[k].size() == 1) {
      priority = 2147483647;
    } else if (const auto last = g.edges.last_used(s, k)) {
      priority = -*last;
    }
    queue.emplace(static_cast<double>(priority) + g.random.unit_real(), s, k);
  };
  for (const auto& [sink, sources] : incoming) {
    for (Pos s : sources) {
      if (ready(building(s)) && takes(building(sink), s)) push(s, sink);
    }
  }
  std::vector<game::Transfer> transfers;
  while (!queue.empty()) {
    const auto [key, s, k] = queue.top();
    queue.pop();
    if (not_ready.count(s)) continue;
    Entity& source = building(s);
    Entity& sink = building(k);
    if (!ready(source) || !takes(sink, s)) continue;
    const uint32_t unit = source.kind == EntityKind::HARVESTER ? next_id(g) : *source.held;
    receive_resource(sink, unit);
    consume_feed(source);
    transfers.push_back(game::Transfer{s, k, unit});
    not_ready.insert(s);
    for (Pos q : incoming[s]) {
      if (not_ready.count(q)) continue;
      if (ready(building(q)) && takes(building(s), q)) push(q, s);
    }
  }
  g.entities.for_each([&](const Entity& e) {
    if (e.kind != EntityKind::CORE || e.received == 0) return;
    Entity& core = *entity(g, e.id);
    team_state(g, core.team).titanium += 10 * static_cast<int32_t>(core.received);
    team_state(g, core.team).titanium_collected += 10 * static_cast<int32_t>(core.received);
    core.received = 0;
  });
  for (const game::Transfer& t : transfers) g.edges.set(t.from, t.to, g.round);
  return transfers;
}

// A random board with both cores and a dense tangle of logistics; the same
// seed gives the same board.
fixture::Board random_board(uint32_t seed) {
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const int w = 6 + pick(6), h = 6 + pick(5);
  std::vector<std::string> rows(static_cast<size_t>(h), std::string(static_cast<size_t>(w), '.'));
  const Pos a{pick(w - 1), pick(h - 1)};
  Pos b{pick(w - 1), pick(h - 1)};
  while (std::abs(b.x - a.x) < 2 && std::abs(b.y - a.y) < 2) b = Pos{pick(w - 1), pick(h - 1)};
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      rows[static_cast<size_t>(a.y + dy)][static_cast<size_t>(a.x + dx)] = 'A';
      rows[static_cast<size_t>(b.y + dy)][static_cast<size_t>(b.x + dx)] = 'B';
    }
  }
  const std::string pieces = "^>v<^>v<^>v<NESWHHHHX#..";
  for (std::string& row : rows) {
    for (char& c : row) {
      if (c == '.') c = pieces[static_cast<size_t>(pick(static_cast<int>(pieces.size())))];
    }
  }
  return fixture::board(rows, seed);
}

// Refills some empty conveyors and splitters and resets some harvester timers,
// identically on both games, so that lines stay busy.
void stir(GameState& g, std::mt19937& rng) {
  std::vector<uint32_t> ids;
  g.entities.for_each([&](const Entity& e) { ids.push_back(e.id); });
  for (uint32_t id : ids) {
    Entity& e = *entity(g, id);
    const int roll = std::uniform_int_distribution<int>(0, 9)(rng);
    if ((e.kind == EntityKind::CONVEYOR || e.kind == EntityKind::SPLITTER) && !e.held && roll < 3) {
      e.held = next_id(g);
    }
    if (e.kind == EntityKind::HARVESTER && roll == 0) e.timer = 0;
  }
}

TEST(DistributeReference, RandomBoardsMatchTheLiteralRules) {
  size_t moved = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    fixture::Board engine_board = random_board(seed);
    fixture::Board reference_board = random_board(seed);
    GameState& engine = engine_board.game;
    GameState& reference = reference_board.game;
    std::mt19937 stir_engine(seed), stir_reference(seed), removal(seed);
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      stir(engine, stir_engine);
      stir(reference, stir_reference);
      // Now and then a building goes, leaving its edge history behind.
      if (round % 7 == 6 && !engine.harvesters.empty()) {
        const uint32_t victim = engine.harvesters[removal() % engine.harvesters.size()];
        remove_building(engine, victim);
        remove_building(reference, victim);
      }
      fixture::clear_events(engine);
      distribute(engine);
      const std::vector<game::Transfer> expected = reference_distribute(reference);
      std::vector<game::Transfer> made;
      const game::Turn& turn = engine.recorder.turns().back();
      if (!turn.empty()) made = std::get<game::ResourceTransfers>(turn.front()).transfers;
      ASSERT_EQ(made, expected);
      moved += made.size();
      ASSERT_EQ(engine.last_id, reference.last_id);
      ASSERT_EQ(engine.random.block_counter(), reference.random.block_counter());
      ASSERT_EQ(engine.random.index(), reference.random.index());
      ASSERT_EQ(engine.teams, reference.teams);
      tick_cooldowns(engine);
      tick_cooldowns(reference);
      ++engine.round;
      ++reference.round;
    }
    bool same_entities = true;
    engine.entities.for_each([&](const Entity& e) {
      const Entity* r = entity(reference, e.id);
      same_entities = same_entities && r != nullptr && *r == e;
    });
    EXPECT_TRUE(same_entities);
  }
  // The boards are busy enough to exercise the rules: about four transfers a round.
  EXPECT_GT(moved, 60u * 40u * 3u);
}

}  // namespace
}  // namespace velim::game
