// Seeded random playouts: units take random actions that pass the very
// checks the Controller makes (the rules' own), for hundreds of rounds, and the state must
// stay consistent after every single operation. The same seeds must give the
// same event stream.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "board.h"
#include "game/build.h"
#include "game/movement.h"
#include "game/round.h"
#include "game/rules.h"
#include "game/turret.h"

namespace velim::game {
namespace {

using fixture::board;

constexpr Direction kCardinals[4] = {Direction::NORTH, Direction::EAST, Direction::SOUTH, Direction::WEST};

// Drives one borrowed GameState, which must outlive it. Each handler draws an action, asks the
// matching refusal function, performs the action only on Refusal::NONE and then checks the state.
// The action generator is separate from g.random, so the choice of actions and the game's own
// draws are seeded independently.
class Playout {
 public:
  Playout(GameState& g, uint32_t seed) : g_(g), rng_(seed) {}

  void play_round() {
    // A copy, because actions can add and remove units while the loop runs. Units that join during
    // the round wait for the next one.
    const std::vector<uint32_t> order = g_.unit_order;
    for (uint32_t id : order) {
      // Another unit may have destroyed this one earlier in the round. The inner loop asks again
      // before every try, since a builder can remove itself. A refused action still uses up its
      // try.
      if (entity(g_, id) == nullptr) continue;
      for (int tries = 0; tries < 3 && entity(g_, id) != nullptr; ++tries) act(id);
    }
    end_round(g_);
    check("end_round");
  }

 private:
  // The distribution includes both ends, so pick(4) gives 0 to 3, and n must be at least 1. The
  // standard does not fix how the distribution maps the engine's output, so a seed may play
  // differently under another standard library.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  Direction any_direction() { return static_cast<Direction>(pick(8)); }

  // ASSERT_EQ returns from this function alone: the caller carries on to the end of the round, and
  // play stops there through HasFatalFailure.
  void check(const char* after) {
    const std::string problems = state_problems(g_);
    ASSERT_EQ(problems, "") << "after " << after << " in round " << g_.round;
  }

  // Whether the rules allow it, as the Controller asks before every action.
  static bool allowed(Refusal why) { return why == Refusal::NONE; }
  int32_t acting(const Entity& e) const { return static_cast<int32_t>(e.id); }

  void act(uint32_t id) {
    // Handlers work on a copy, which stays readable even when the action removes the entity.
    Entity e = *entity(g_, id);
    switch (e.kind) {
      case EntityKind::BUILDER_BOT:
        builder_turn(e);
        break;
      case EntityKind::CORE:
        core_turn(e);
        break;
      case EntityKind::GUNNER:
        gunner_turn(e);
        break;
      case EntityKind::SENTINEL:
        sentinel_turn(e);
        break;
      case EntityKind::LAUNCHER:
        launcher_turn(e);
        break;
      default:
        break;
    }
  }

  // Direction and target tile are drawn before the action, so every branch that needs a tile uses
  // the same neighbour. Out of 100 draws, 35 move, 45 build, 8 attack, 8 heal, 3 destroy a
  // building and 1 self-destructs.
  void builder_turn(const Entity& bot) {
    const Direction d = kCardinals[pick(4)];
    const Pos p = game_map::add(bot.position, d);
    const int choice = pick(100);
    if (choice < 35) {
      if (allowed(move_refusal(g_, acting(bot), d))) {
        move_builder_bot(g_, bot.id, p);
        check("move");
      }
    } else if (choice < 80) {
      // Repeated entries are weights: conveyors and harvesters each fill two of the nine places.
      static constexpr EntityKind kinds[] = {EntityKind::CONVEYOR,  EntityKind::CONVEYOR,  EntityKind::SPLITTER,
                                             EntityKind::HARVESTER, EntityKind::HARVESTER, EntityKind::BARRIER,
                                             EntityKind::GUNNER,    EntityKind::SENTINEL,  EntityKind::LAUNCHER};
      // The neighbour may lie off the board and build_refusal has not seen it yet, so the bounds
      // test has to come before the tile is read.
      const bool ore =
          g_.game_map.in_bounds(p) && g_.game_map.tile(p).environment == game_map::Environment::ORE_TITANIUM;
      // On ore a harvester comes up about 77% of the time: 7 in 10 directly, plus 2/9 of the rest
      // from the table. Off ore the first draw is skipped, so the number of draws depends on the
      // state, and any difference in state also shifts the later actions.
      const EntityKind kind = ore && pick(10) < 7 ? EntityKind::HARVESTER : kinds[pick(9)];
      // Kinds limited to cardinal facings get one of those four, so their builds are not wasted on
      // a diagonal.
      const Direction facing = facing_rule(kind) == FacingRule::CARDINAL ? kCardinals[pick(4)] : any_direction();
      if (!allowed(build_refusal(g_, acting(bot), kind, p, facing))) return;
      build_kind(g_, acting(bot), kind, p, facing);
      check("build");
    } else if (choice < 88) {
      if (allowed(fire_refusal(g_, acting(bot), p))) {
        builder_attack(g_, bot.id, p);
        check("attack");
      }
    } else if (choice < 96) {
      if (allowed(heal_refusal(g_, acting(bot), p))) {
        builder_heal(g_, bot.id, p);
        check("heal");
      }
    } else if (choice < 99) {
      if (allowed(destroy_refusal(g_, acting(bot), p))) {
        // The dereference needs a building on the tile; it relies on destroy_refusal having
        // allowed p.
        remove_entity(g_, *g_.game_map.tile(p).building);
        check("destroy");
      }
    } else if (allowed(self_destruct_refusal(g_, acting(bot)))) {
      remove_entity(g_, bot.id);
      check("self-destruct");
    }
  }

  // One try in ten converts 1 to 5 units of ammo; the others try to spawn a bot.
  void core_turn(const Entity& core) {
    if (pick(10) == 0) {
      const int32_t amount = 1 + pick(5);
      if (allowed(convert_refusal(g_, acting(core), amount))) {
        convert_ammo(g_, core.team, amount);
        check("convert_ammo");
      }
      return;
    }
    int bots = 0;
    // Every id in unit_order must name an existing entity here, as the lookup is dereferenced
    // without a test.
    for (uint32_t u : g_.unit_order) {
      const Entity* e = entity(g_, u);
      bots += e->kind == EntityKind::BUILDER_BOT && e->team == core.team;
    }
    if (bots >= 6) return;  // the playout's own restraint, not a rule
    // One of the sixteen tiles of the 4x4 block around the footprint; the
    // rules take only the twelve of its ring.
    const Pos p{core.position.x - 1 + pick(4), core.position.y - 1 + pick(4)};
    // For a core at (0,0) both coordinates run from -1 to 2, so spawn_refusal also has to turn
    // down tiles off the board.
    if (allowed(spawn_refusal(g_, acting(core), p))) {
      spawn_builder_bot(g_, core.id, p);
      check("spawn");
    }
  }

  // One try in twenty turns the gunner; the others fire at the single tile gunner_target reports,
  // if there is one.
  void gunner_turn(const Entity& gunner) {
    if (pick(20) == 0) {
      const Direction d = any_direction();
      if (allowed(rotate_refusal(g_, acting(gunner), d))) {
        rotate_gunner(g_, gunner.id, d);
        check("rotate");
      }
      return;
    }
    const std::optional<Pos> target = gunner_target(g_, gunner.id);
    if (target && allowed(fire_refusal(g_, acting(gunner), *target))) {
      fire_gunner(g_, gunner.id, *target);
      check("fire_gunner");
    }
  }

  void sentinel_turn(const Entity& sentinel) {
    const std::vector<Pos> tiles = attackable_tiles(g_, sentinel.id);
    // Must come before the draw: pick(0) would ask the distribution for the invalid range 0 to -1.
    if (tiles.empty()) return;
    const Pos target = tiles[static_cast<size_t>(pick(static_cast<int>(tiles.size())))];
    if (!allowed(fire_refusal(g_, acting(sentinel), target))) return;
    fire_sentinel(g_, sentinel.id, target);
    check("fire_sentinel");
  }

  void launcher_turn(const Entity& launcher) {
    // One of the nine tiles centred on the launcher, its own included; launch_refusal sorts out
    // the unusable ones. Braces evaluate left to right, so x is drawn before y and the sequence
    // stays reproducible.
    const Pos from{launcher.position.x - 1 + pick(3), launcher.position.y - 1 + pick(3)};
    const std::vector<Pos> tiles = attackable_tiles(g_, launcher.id);
    if (tiles.empty()) return;
    const Pos target = tiles[static_cast<size_t>(pick(static_cast<int>(tiles.size())))];
    if (!allowed(launch_refusal(g_, acting(launcher), from, target))) return;
    fire_launcher(g_, launcher.id, *g_.game_map.tile(from).builder_bot, target);
    check("fire_launcher");
  }

  GameState& g_;
  std::mt19937 rng_;
};

// A 20 by 20 board, four rows to a source line. Team A has cores at (0,0) and (0,12), team B at
// (18,9) and (18,18).
std::vector<std::string> arena() {
  // Ore rings the cores, so random harvesters often deliver.
  return {
      "AAo.o..o......o.....", "AAo.o.......##......", "ooo...o.....#..oo...", "..o.......o.........",
      "........#...........", "...oo...#.....o.....", "............o.......", "..o...##......o.....",
      "......o..........ooo", "...o.......o.....oBB", "..........#......oBB", "ooo...o.......o..ooo",
      "AAo......oo.........", "AAo..o........#.....", "ooo.#.....o.........", "......o........o....",
      "..o.........#.....o.", ".......o.........ooo", "....o........o...oBB", "..........o......oBB",
  };
}

// Plays until the round limit or until a team owns no core, then returns one string per event. The
// closing line adds the result and the position of the game's random source, so two runs that drew
// differently compare unequal even if their events agree.
std::vector<std::string> play(uint64_t game_seed, uint32_t action_seed, int rounds) {
  auto b = board(arena(), game_seed);
  GameState& g = b.game;
  Playout playout(g, action_seed);
  for (int r = 0; r < rounds && owns_core(g, Team::A) && owns_core(g, Team::B); ++r) {
    // A new board already has a turn open, which takes the events of the first round.
    if (r > 0) g.recorder.new_turn();
    playout.play_round();
    if (::testing::Test::HasFatalFailure()) break;
  }
  std::vector<std::string> stream;
  for (const game::Turn& turn : g.recorder.turns()) {
    for (const game::Event& e : turn) stream.push_back(fixture::event_text(e));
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
    // The text before the first space names the event: "UnitMoved 3 (3,1)" counts as UnitMoved.
    for (const std::string& e : stream) ++kinds[e.substr(0, e.find(' '))];
  }
  // The playouts do exercise the rules: things were built, moved, fought,
  // healed, launched and carried.
  for (const char* kind : {"BuildingBuilt", "UnitMoved", "HpChanged", "EntityRemoved", "TurretFired", "UnitFired",
                           "UnitHealed", "AmmoConverted", "ResourceTransfers"}) {
    // Indexing the map yields 0 for a kind that did not occur, so a missing event fails here too.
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
