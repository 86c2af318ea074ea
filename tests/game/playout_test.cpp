// Seeded random playouts: units take random actions that pass the same
// checks the Controller makes, for hundreds of rounds, and the state must
// stay consistent after every single operation. The same seeds must give the
// same event stream.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "board.h"
#include "game/build.h"
#include "game/movement.h"
#include "game/round.h"
#include "game/turret.h"

namespace velim::game {
namespace {

using testing::board;

constexpr Direction CARDINALS[4] = {Direction::NORTH, Direction::EAST, Direction::SOUTH, Direction::WEST};

class Playout {
 public:
  Playout(GameState& g, uint32_t seed) : g_(g), rng_(seed) {}

  void play_round() {
    const std::vector<uint32_t> order = g_.unit_order;
    for (uint32_t id : order) {
      if (entity(g_, id) == nullptr) continue;
      for (int tries = 0; tries < 3 && entity(g_, id) != nullptr; ++tries) act(id);
    }
    end_round(g_);
    check("end_round");
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  Direction any_direction() { return static_cast<Direction>(pick(8)); }

  void check(const char* after) {
    const std::string problems = state_problems(g_);
    ASSERT_EQ(problems, "") << "after " << after << " in round " << g_.round;
  }

  bool ready_builder(const Entity& e) const { return e.action_cooldown <= 0 && e.move_cooldown <= 0; }

  bool can_build(const Entity& bot, Pos p, EntityKind kind) const {
    const game_map::GameMap& map = g_.game_map;
    if (!ready_builder(bot) || !game_map::cardinally_adjacent(bot.position, p) || !map.in_bounds(p)) return false;
    const game_map::Tile& t = map.tile(p);
    if (t.environment == game_map::Environment::WALL || t.building) return false;
    const bool bot_allowed = kind == EntityKind::CONVEYOR || kind == EntityKind::SPLITTER;
    if (t.builder_bot && !bot_allowed) return false;
    if (is_unit(kind) && unit_count(g_, bot.team) > UNIT_CAP - 1) return false;
    if (team_state(g_, bot.team).titanium < cost_of(g_, bot.team, kind)) return false;
    return kind != EntityKind::HARVESTER || t.environment == game_map::Environment::ORE_TITANIUM;
  }

  void act(uint32_t id) {
    Entity e = *entity(g_, id);
    switch (e.kind) {
      case EntityKind::BUILDER_BOT: builder_turn(e); break;
      case EntityKind::CORE: core_turn(e); break;
      case EntityKind::GUNNER: gunner_turn(e); break;
      case EntityKind::SENTINEL: sentinel_turn(e); break;
      case EntityKind::LAUNCHER: launcher_turn(e); break;
      default: break;
    }
  }

  void builder_turn(const Entity& bot) {
    const Pos p = game_map::add(bot.position, CARDINALS[pick(4)]);
    const int choice = pick(100);
    TeamState& team = team_state(g_, bot.team);
    if (choice < 35) {
      if (ready_builder(bot) && passable_at(g_.game_map, p, g_.entities)) {
        move_builder_bot(g_, bot.id, p);
        check("move");
      }
    } else if (choice < 80) {
      static constexpr EntityKind kinds[] = {EntityKind::CONVEYOR, EntityKind::CONVEYOR, EntityKind::SPLITTER,
                                             EntityKind::HARVESTER, EntityKind::HARVESTER, EntityKind::BARRIER,
                                             EntityKind::GUNNER, EntityKind::SENTINEL, EntityKind::LAUNCHER};
      const bool ore = g_.game_map.in_bounds(p) &&
                       g_.game_map.tile(p).environment == game_map::Environment::ORE_TITANIUM;
      const EntityKind kind = ore && pick(10) < 7 ? EntityKind::HARVESTER : kinds[pick(9)];
      if (!can_build(bot, p, kind)) return;
      const Direction facing = CARDINALS[pick(4)];
      switch (kind) {
        case EntityKind::CONVEYOR: build_conveyor(g_, bot.id, p, facing); break;
        case EntityKind::SPLITTER: build_splitter(g_, bot.id, p, facing); break;
        case EntityKind::HARVESTER: build_harvester(g_, bot.id, p); break;
        case EntityKind::BARRIER: build_barrier(g_, bot.id, p); break;
        case EntityKind::GUNNER: build_gunner(g_, bot.id, p, any_direction()); break;
        case EntityKind::SENTINEL: build_sentinel(g_, bot.id, p, any_direction()); break;
        default: build_launcher(g_, bot.id, p); break;
      }
      check("build");
    } else if (choice < 88) {
      if (ready_builder(bot) && team.titanium >= BOT_ATTACK_COST && g_.game_map.in_bounds(p) &&
          g_.game_map.tile(p).building) {
        builder_attack(g_, bot.id, p);
        check("attack");
      }
    } else if (choice < 96) {
      if (ready_builder(bot) && team.titanium >= HEAL_COST && has_damaged_ally(g_, p, bot.team)) {
        builder_heal(g_, bot.id, p);
        check("heal");
      }
    } else if (choice < 99) {
      if (!g_.game_map.in_bounds(p) || !g_.game_map.tile(p).building) return;
      const Entity& b = *entity(g_, *g_.game_map.tile(p).building);
      if (b.kind != EntityKind::CORE && b.team == bot.team) {
        remove_entity(g_, b.id);
        check("destroy");
      }
    } else {
      remove_entity(g_, bot.id);  // self-destruct
      check("self-destruct");
    }
  }

  void core_turn(const Entity& core) {
    TeamState& team = team_state(g_, core.team);
    if (pick(10) == 0 && team.last_convert_round != g_.round && team.titanium >= 10) {
      convert_ammo(g_, core.team, 1 + pick(5));
      check("convert_ammo");
      return;
    }
    int bots = 0;
    for (uint32_t u : g_.unit_order) {
      const Entity* e = entity(g_, u);
      bots += e->kind == EntityKind::BUILDER_BOT && e->team == core.team;
    }
    if (core.action_cooldown > 0 || bots >= 6 || unit_count(g_, core.team) > UNIT_CAP - 1 ||
        team.titanium < cost_of(g_, core.team, EntityKind::BUILDER_BOT)) {
      return;
    }
    // One of the twelve tiles around the footprint.
    const Pos p{core.position.x - 1 + pick(4), core.position.y - 1 + pick(4)};
    const bool on_core = p.x >= core.position.x && p.x <= core.position.x + 1 && p.y >= core.position.y &&
                         p.y <= core.position.y + 1;
    if (!on_core && passable_at(g_.game_map, p, g_.entities)) {
      spawn_builder_bot(g_, core.id, p);
      check("spawn");
    }
  }

  void gunner_turn(const Entity& gunner) {
    if (gunner.action_cooldown > 0) return;
    if (pick(20) == 0) {
      const Direction d = any_direction();
      if (d != Direction::CENTRE && d != gunner.direction && team_state(g_, gunner.team).titanium >= 10) {
        rotate_gunner(g_, gunner.id, d);
        check("rotate");
      }
      return;
    }
    const std::optional<Pos> target = gunner_target(g_, gunner.id);
    if (target && team_state(g_, gunner.team).ammo >= GUNNER_AMMO) {
      fire_gunner(g_, gunner.id, *target);
      check("fire_gunner");
    }
  }

  void sentinel_turn(const Entity& sentinel) {
    const std::vector<Pos> tiles = attackable_tiles(g_, sentinel.id);
    if (sentinel.action_cooldown > 0 || tiles.empty() || team_state(g_, sentinel.team).ammo < SENTINEL_AMMO) return;
    const Pos target = tiles[static_cast<size_t>(pick(static_cast<int>(tiles.size())))];
    EXPECT_TRUE(sentinel_target_valid(g_, sentinel.id, target));
    fire_sentinel(g_, sentinel.id, target);
    check("fire_sentinel");
  }

  void launcher_turn(const Entity& launcher) {
    if (launcher.action_cooldown > 0) return;
    const Pos from{launcher.position.x - 1 + pick(3), launcher.position.y - 1 + pick(3)};
    if (!g_.game_map.in_bounds(from) || !g_.game_map.tile(from).builder_bot) return;
    const std::vector<Pos> tiles = attackable_tiles(g_, launcher.id);
    const Pos target = tiles[static_cast<size_t>(pick(static_cast<int>(tiles.size())))];
    if (!passable_at(g_.game_map, target, g_.entities)) return;
    EXPECT_TRUE(launcher_target_valid(g_, launcher.id, target));
    fire_launcher(g_, launcher.id, *g_.game_map.tile(from).builder_bot, target);
    check("fire_launcher");
  }

  GameState& g_;
  std::mt19937 rng_;
};

std::vector<std::string> arena() {
  // Ore rings the cores, so random harvesters often deliver.
  return {
      "AAo.o..o......o.....",
      "AAo.o.......##......",
      "ooo...o.....#..oo...",
      "..o.......o.........",
      "........#...........",
      "...oo...#.....o.....",
      "............o.......",
      "..o...##......o.....",
      "......o..........ooo",
      "...o.......o.....oBB",
      "..........#......oBB",
      "ooo...o.......o..ooo",
      "AAo......oo.........",
      "AAo..o........#.....",
      "ooo.#.....o.........",
      "......o........o....",
      "..o.........#.....o.",
      ".......o.........ooo",
      "....o........o...oBB",
      "..........o......oBB",
  };
}

std::vector<std::string> play(uint64_t game_seed, uint32_t action_seed, int rounds) {
  auto b = board(arena(), game_seed);
  GameState& g = b.game;
  Playout playout(g, action_seed);
  for (int r = 0; r < rounds && owns_core(g, Team::A) && owns_core(g, Team::B); ++r) {
    if (r > 0) g.recorder.new_turn();
    playout.play_round();
    if (::testing::Test::HasFatalFailure()) break;
  }
  std::vector<std::string> stream;
  for (const game::Turn& turn : g.recorder.turns()) {
    for (const game::Event& e : turn) stream.push_back(testing::event_text(e));
  }
  stream.push_back(std::string(winner(g).condition) + " after " + std::to_string(g.round) + ", random at block " +
                   std::to_string(g.random.block_counter()) + " word " + std::to_string(g.random.index()));
  return stream;
}

TEST(Playout, RandomLegalActionsKeepTheStateConsistent) {
  std::map<std::string, int> kinds;  // event kinds over all playouts
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const std::vector<std::string> stream = play(seed, seed, 400);
    if (HasFatalFailure()) return;
    for (const std::string& e : stream) ++kinds[e.substr(0, e.find(' '))];
  }
  // The playouts do exercise the rules: things were built, moved, fought,
  // healed, launched and carried.
  for (const char* kind : {"BuildingBuilt", "UnitMoved", "HpChanged", "EntityRemoved", "TurretFired", "UnitFired",
                           "UnitHealed", "AmmoConverted", "ResourceTransfers"}) {
    EXPECT_GT(kinds[kind], 10) << kind;
  }
}

TEST(Playout, SameSeedsGiveTheSameEventStream) {
  for (uint32_t seed : {3u, 4u}) {
    const std::vector<std::string> first = play(11, seed, 250);
    EXPECT_EQ(play(11, seed, 250), first);
  }
}

}  // namespace
}  // namespace velim::game
