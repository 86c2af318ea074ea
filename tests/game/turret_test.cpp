/*
 * Checks hit points, builder bot actions, turret targeting and firing, gunner rotation and ammo
 * conversion on boards built from text rows. The tests place entities, run an action, and compare
 * entity state, team stocks and the exact list of recorded events, so the order of side effects is
 * pinned as well as the result. The two cores take the first ids, which is why the first entity a
 * test places appears as 3 in the expected strings. A team starts with 500 titanium, and the
 * expected stocks count down from there. Refused calls are matched by the text of their internal
 * error.
 */
#include "game/turret.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "board.h"
#include "game/build.h"

namespace velim::game {
namespace {

using namespace fixture;
using Tiles = std::vector<Pos>;

// Cores in the west, an open field of 12 x 12 to the east.
std::vector<std::string> field() {
  // Each core is a two by two block of its team's letter, so columns 2 to 11 stay free in all
  // rows, and row 5, used by many tests, is open from edge to edge.
  std::vector<std::string> rows(12, "............");
  rows[0][0] = rows[0][1] = rows[1][0] = rows[1][1] = 'A';
  rows[10][0] = rows[10][1] = rows[11][0] = rows[11][1] = 'B';
  return rows;
}

TEST(HitPoints, DamageRemovesAtZeroAndHealCapsAtMax) {
  auto b = board(field());
  GameState& g = b.game;
  const uint32_t bot = place(g, EntityKind::BUILDER_BOT, Team::A, Pos{5, 5});
  damage(g, bot, 2);
  EXPECT_EQ(entity(g, bot)->hp, 38);
  heal(g, bot, 4);  // only 2 missing
  EXPECT_EQ(entity(g, bot)->hp, 40);
  heal(g, bot, 4);  // full: nothing recorded
  EXPECT_EQ(events(g), (Strings{"HpChanged 3 -2", "HpChanged 3 +2"}));
  fixture::clear_events(g);
  // Exactly the remaining 40 points: reaching zero is enough to remove the bot. The loss is
  // recorded first and the removal second, and later calls with the id are errors.
  damage(g, bot, 40);
  EXPECT_EQ(entity(g, bot), nullptr);
  EXPECT_EQ(events(g), (Strings{"HpChanged 3 -40", "EntityRemoved 3"}));
  EXPECT_EQ(internal_error_of([&] { damage(g, bot, 1); }), "unknown entity id 3");
  EXPECT_EQ(internal_error_of([&] { heal(g, bot, 1); }), "unknown entity id");
  // Off the board or an empty tile: nothing.
  damage_building_at(g, Pos{-1, 0}, 5);
  // The bot that stood here has been removed, so the tile is empty. The event count below stays at
  // the two from the fatal hit.
  damage_building_at(g, Pos{5, 5}, 5);
  EXPECT_EQ(events(g).size(), 2u);
  EXPECT_EQ(state_problems(g), "");
}

TEST(HitPoints, HealTileHealsOwnBuildingThenOwnBotOnly) {
  auto b = board(field());
  GameState& g = b.game;
  const uint32_t conveyor = place(g, EntityKind::CONVEYOR, Team::A, Pos{5, 5}, Direction::EAST);
  const uint32_t own_bot = place(g, EntityKind::BUILDER_BOT, Team::A, Pos{5, 5});
  const uint32_t enemy_wall = place(g, EntityKind::BARRIER, Team::B, Pos{6, 5});
  const uint32_t enemy_bot = place(g, EntityKind::BUILDER_BOT, Team::B, Pos{6, 5});
  // Hit points are lowered directly, which records nothing. All four entities lose 10, so none is
  // near its maximum and a heal of 4 would show in full on whichever entity it reached.
  for (uint32_t id : {conveyor, own_bot, enemy_wall, enemy_bot}) entity(g, id)->hp -= 10;
  fixture::clear_events(g);
  heal_tile(g, Pos{5, 5}, Team::A);
  // Both entities on this tile belong to team B, so team A's heal changes nothing and adds no
  // event. The building and the bot on the first tile each get the full 4; the amount is not
  // shared between them.
  heal_tile(g, Pos{6, 5}, Team::A);
  EXPECT_EQ(events(g), (Strings{"HpChanged 3 +4", "HpChanged 4 +4"}));
  EXPECT_EQ(internal_error_of([&] {
              heal_tile(g, Pos{12, 0}, Team::A);
            }),
            "heal_tile position out of bounds: Pos { x: 12, y: 0 }");

  // These cases run on the state the heals left behind: the conveyor is at 14 of 20 and its bot at
  // 34 of 40, so both still count as damaged. A position off the board gives false here, while
  // heal_tile raises an error for one.
  struct Case {
    Pos p;
    Team team;
    bool damaged;
  };
  const Case cases[] = {
      {{5, 5}, Team::A, true},  {{6, 5}, Team::A, false},  {{6, 5}, Team::B, true},
      {{7, 5}, Team::A, false}, {{-1, 5}, Team::A, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_damaged_ally(g, c.p, c.team), c.damaged) << c.p.x;
  // A full building of the team does not hide its damaged bot.
  entity(g, conveyor)->hp = 20;
  // The conveyor is now full at 20, so only the bot at 34 of 40 can make this true. Setting the
  // bot to 40 on the next line takes away the last reason.
  EXPECT_TRUE(has_damaged_ally(g, Pos{5, 5}, Team::A));
  entity(g, own_bot)->hp = 40;
  EXPECT_FALSE(has_damaged_ally(g, Pos{5, 5}, Team::A));
}

TEST(BuilderActions, AttackHitsTheBuildingEvenUnderABot) {
  auto b = board(field());
  GameState& g = b.game;
  const uint32_t attacker = place(g, EntityKind::BUILDER_BOT, Team::A, Pos{4, 5});
  const uint32_t barrier = place(g, EntityKind::BARRIER, Team::A, Pos{5, 5});  // own barrier
  const uint32_t conveyor = place(g, EntityKind::CONVEYOR, Team::B, Pos{4, 6}, Direction::EAST);
  const uint32_t shield = place(g, EntityKind::BUILDER_BOT, Team::B, Pos{4, 6});
  fixture::clear_events(g);
  // An attack costs 2 titanium, deals 2 damage and adds 1 to the action cooldown, and a building
  // of the attacker's own team is hit like any other. The three attacks in this test therefore
  // bring titanium from 500 to 494 and the cooldown to 3; builder_attack does not itself refuse a
  // bot that is still cooling down.
  builder_attack(g, attacker, Pos{5, 5});
  EXPECT_EQ(entity(g, barrier)->hp, 28);
  EXPECT_EQ(g.teams[0].titanium, 498);
  EXPECT_EQ(entity(g, attacker)->action_cooldown, 1);
  EXPECT_EQ(events(g), (Strings{"HpChanged 4 -2", "UnitFired 3 (5,5)", "ActionCooldownSet 3 1"}));
  // Two points left means one attack destroys the conveyor. Its removal is recorded before
  // UnitFired, while the enemy bot standing on it keeps all 40 points.
  entity(g, conveyor)->hp = 2;
  fixture::clear_events(g);
  builder_attack(g, attacker, Pos{4, 6});
  EXPECT_EQ(entity(g, shield)->hp, 40);
  EXPECT_EQ(entity(g, conveyor), nullptr);
  EXPECT_EQ(events(g), (Strings{"HpChanged 5 -2", "EntityRemoved 5", "UnitFired 3 (4,6)", "ActionCooldownSet 3 2"}));
  // A bare tile: charged and recorded, nothing hit.
  fixture::clear_events(g);
  builder_attack(g, attacker, Pos{3, 5});
  EXPECT_EQ(events(g), (Strings{"UnitFired 3 (3,5)", "ActionCooldownSet 3 3"}));
  EXPECT_EQ(g.teams[0].titanium, 494);
  EXPECT_EQ(state_problems(g), "");
}

TEST(BuilderActions, HealChargesOneAndRecordsEvenAtFullHealth) {
  auto b = board(field());
  GameState& g = b.game;
  const uint32_t healer = place(g, EntityKind::BUILDER_BOT, Team::B, Pos{4, 5});
  const uint32_t wall = place(g, EntityKind::BARRIER, Team::B, Pos{5, 5});
  // Only 3 points are missing, so the heal of 4 is cut to +3 in the event. The second heal finds a
  // full barrier and records no HpChanged, but still records UnitHealed and raises the cooldown.
  entity(g, wall)->hp = 27;
  fixture::clear_events(g);
  builder_heal(g, healer, Pos{5, 5});
  EXPECT_EQ(entity(g, wall)->hp, 30);
  EXPECT_EQ(g.teams[1].titanium, 499);
  EXPECT_EQ(events(g), (Strings{"HpChanged 4 +3", "UnitHealed 3 (5,5)", "ActionCooldownSet 3 1"}));
  fixture::clear_events(g);
  builder_heal(g, healer, Pos{5, 5});
  EXPECT_EQ(events(g), (Strings{"UnitHealed 3 (5,5)", "ActionCooldownSet 3 2"}));
  // Entity 1 is a core, which exists but is the wrong kind, so the error names the kind and not an
  // unknown id.
  EXPECT_EQ(internal_error_of([&] { builder_heal(g, 1, Pos{5, 5}); }), "heal by entity 1, which is not a builder bot");
}

TEST(Gunner, TargetIsTheFirstOccupiedTileBeforeAnyWall) {
  struct Case {
    const char* row;  // the gunner stands on 'g' facing east
    // Column of the expected target, or nullopt when the gunner has nothing to shoot at. The row
    // needs no field, since the ray runs due east along row 5.
    std::optional<int32_t> target_x;
  };
  const Case cases[] = {
      {"..g.#b......", std::nullopt},  // a wall two east hides the bot three east
      {"..gX.b......", 3},             // its own barrier one east is all it can hit
      {"..g..b......", 5},             // three east is in reach (9 <= 13)
      {"..g...b.....", std::nullopt},  // four east is out of reach (16 > 13)
      {"..g..>......", 5},             // a conveyor counts as occupied
      {"..........g.", std::nullopt},  // the ray leaves the board
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    std::vector<std::string> rows = field();
    std::string row = c.row;
    const int32_t gx = static_cast<int32_t>(row.find('g'));
    // The marker is turned back into open ground before the board is built, and the gunner is then
    // placed by hand so that its facing is known to be east.
    row[gx] = '.';
    rows[5] = row;
    auto b = board(rows);
    GameState& g = b.game;
    const uint32_t gunner = place(g, EntityKind::GUNNER, Team::A, Pos{gx, 5}, Direction::EAST);
    const std::optional<Pos> t = gunner_target(g, gunner);
    EXPECT_EQ(t.has_value(), c.target_x.has_value());
    if (t) {
      EXPECT_EQ(*t, (Pos{*c.target_x, 5}));
      EXPECT_TRUE(gunner_target_valid(g, gunner, *t));
    }
    // Four tiles east is a squared distance of 16, over the limit of 13, so this position is
    // invalid in each row. For the gunner at x 10 it is also off the board.
    EXPECT_FALSE(gunner_target_valid(g, gunner, Pos{gx + 4, 5}));
  }
  // The attack pattern lists the whole ray, whatever stands on it.
  std::vector<std::string> rows = field();
  rows[5] = "....#b......";
  auto b = board(rows);
  const uint32_t gunner = place(b.game, EntityKind::GUNNER, Team::A, Pos{2, 5}, Direction::EAST);
  // The wall at x 4 and the bot behind it are both listed, although gunner_target would stop at
  // that wall. The pattern is about geometry only and must not be used to decide whether a shot is
  // possible.
  EXPECT_EQ(attackable_tiles(b.game, gunner), (Tiles{{3, 5}, {4, 5}, {5, 5}}));
  const uint32_t diagonal = place(b.game, EntityKind::GUNNER, Team::A, Pos{6, 6}, Direction::SOUTHEAST);
  // Two diagonal steps are 8 in squared distance and three are 18, so a diagonal ray ends one tile
  // earlier than a straight one.
  EXPECT_EQ(attackable_tiles(b.game, diagonal), (Tiles{{7, 7}, {8, 8}}));
}

TEST(Gunner, ShotHitsTheBotFirstAndRecordsAfterTheDamage) {
  auto b = board(field());
  GameState& g = b.game;
  g.teams[0].ammo = 12;
  const uint32_t gunner = place(g, EntityKind::GUNNER, Team::A, Pos{3, 5}, Direction::EAST);
  const uint32_t conveyor = place(g, EntityKind::CONVEYOR, Team::B, Pos{5, 5}, Direction::NORTH);
  const uint32_t bot = place(g, EntityKind::BUILDER_BOT, Team::B, Pos{5, 5});
  fixture::clear_events(g);
  // A shot costs 4 ammo, deals 7 damage and adds 1 to the cooldown. With a bot on the tile the
  // building takes nothing, the reverse of builder_attack.
  fire_gunner(g, gunner, Pos{5, 5});
  EXPECT_EQ(entity(g, bot)->hp, 33);
  EXPECT_EQ(entity(g, conveyor)->hp, 20);  // the bot shields it
  EXPECT_EQ(g.teams[0].ammo, 8);
  EXPECT_EQ(entity(g, gunner)->action_cooldown, 1);
  EXPECT_EQ(events(g), (Strings{"HpChanged 5 -7", "TurretFired (3,5)>(5,5)", "ActionCooldownSet 3 1"}));

  // Three shots destroy a bare conveyor; the last one's removal precedes
  // the TurretFired.
  remove_entity(g, bot);
  // The bot is gone, so these two shots reach the conveyor and take it from 20 to 13 and then 6.
  // They also use up the last 8 ammo, which is why 4 more is set for the final shot.
  fire_gunner(g, gunner, Pos{5, 5});
  fire_gunner(g, gunner, Pos{5, 5});
  g.teams[0].ammo = 4;
  fixture::clear_events(g);
  fire_gunner(g, gunner, Pos{5, 5});
  EXPECT_EQ(entity(g, conveyor), nullptr);
  // The conveyor had 6 points left, yet the event says -7: a fatal hit records the full damage,
  // not what remained.
  EXPECT_EQ(events(g),
            (Strings{"HpChanged 4 -7", "EntityRemoved 4", "TurretFired (3,5)>(5,5)", "ActionCooldownSet 3 4"}));
  EXPECT_EQ(g.teams[0].ammo, 0);
  // Ammo is 0 and the tile is bare by now, so both reasons to refuse apply. The message shows that
  // the target is checked before the ammo.
  EXPECT_EQ(internal_error_of([&] { fire_gunner(g, gunner, Pos{5, 5}); }), "fire_gunner target is not valid");
  EXPECT_EQ(state_problems(g), "");
}

// The sentinel's limit is a squared distance of 32. Going northeast, four steps give 32 and still
// count, while five give 50. Going north, five steps give 25 and six give 36, so (3,1) is the last
// tile reached from (3,6).
TEST(Sentinel, ReachAlongItsFacingAndRowOrderPattern) {
  auto b = board(field());
  GameState& g = b.game;
  const uint32_t ne = place(g, EntityKind::SENTINEL, Team::A, Pos{5, 6}, Direction::NORTHEAST);
  const uint32_t north = place(g, EntityKind::SENTINEL, Team::A, Pos{3, 6}, Direction::NORTH);
  struct Case {
    uint32_t turret;
    Pos target;
    bool valid;
  };
  const Case cases[] = {
      {ne, {6, 5}, true},    {ne, {9, 2}, true},     {ne, {10, 1}, false},  // (5,-5) is 50 away
      {ne, {7, 4}, true},    {ne, {7, 5}, false},    {ne, {5, 6}, false},   // off the ray; own tile
      {ne, {4, 7}, false},                                                  // behind it
      {north, {3, 1}, true}, {north, {3, 0}, false}, {north, {3, 7}, false}, {north, {3, -1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sentinel_target_valid(g, c.turret, c.target), c.valid) << c.target.x << "," << c.target.y;
  }
  // Row order runs from north to south, so a sentinel facing north or northeast lists its farthest
  // tile first. The order does not follow the path of the shot.
  EXPECT_EQ(attackable_tiles(g, ne), (Tiles{{9, 2}, {8, 3}, {7, 4}, {6, 5}}));
  EXPECT_EQ(attackable_tiles(g, north), (Tiles{{3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}));
  // Clipped by the board's edge.
  EXPECT_EQ(attackable_tiles_from(g.game_map, EntityKind::SENTINEL, Pos{1, 2}, Direction::NORTHWEST), (Tiles{{0, 1}}));
  // Three inputs give an empty list and no error: a facing without a direction, a position off the
  // board, and a kind that is not a turret. attackable_tiles, which takes an entity id, raises an
  // error for a non-turret instead.
  EXPECT_TRUE(attackable_tiles_from(g.game_map, EntityKind::SENTINEL, Pos{1, 2}, Direction::CENTRE).empty());
  EXPECT_TRUE(attackable_tiles_from(g.game_map, EntityKind::SENTINEL, Pos{-1, 2}, Direction::EAST).empty());
  EXPECT_TRUE(attackable_tiles_from(g.game_map, EntityKind::BARRIER, Pos{1, 2}, Direction::EAST).empty());
}

TEST(Sentinel, ShotRecordsFirstAndNeedsThreeHitsForABot) {
  auto b = board(field());
  GameState& g = b.game;
  // Exactly three shots at 10 ammo each. The bot goes from 40 to 22, then 4, and the third hit of
  // 18 removes it, while each shot adds 2 to the cooldown for a total of 6.
  g.teams[1].ammo = 30;
  const uint32_t sentinel = place(g, EntityKind::SENTINEL, Team::B, Pos{3, 8}, Direction::NORTH);
  const uint32_t conveyor = place(g, EntityKind::CONVEYOR, Team::A, Pos{3, 5}, Direction::NORTH);
  const uint32_t bot = place(g, EntityKind::BUILDER_BOT, Team::A, Pos{3, 5});
  fire_sentinel(g, sentinel, Pos{3, 5});
  fire_sentinel(g, sentinel, Pos{3, 5});
  EXPECT_EQ(entity(g, bot)->hp, 4);
  EXPECT_EQ(entity(g, conveyor)->hp, 20);
  fixture::clear_events(g);
  fire_sentinel(g, sentinel, Pos{3, 5});
  EXPECT_EQ(entity(g, bot), nullptr);
  // TurretFired comes before the damage here, whereas fire_gunner records it afterwards. Anything
  // that reads the event list in order depends on this difference.
  EXPECT_EQ(events(g),
            (Strings{"TurretFired (3,8)>(3,5)", "HpChanged 5 -18", "EntityRemoved 5", "ActionCooldownSet 3 6"}));
  EXPECT_EQ(g.teams[1].ammo, 0);
  // The conveyor still stands on the target tile, so the missing ammo is what stops this shot.
  EXPECT_EQ(internal_error_of([&] {
              fire_sentinel(g, sentinel, Pos{3, 5});
            }),
            "team B does not have enough global ammo to fire turret 3");
  // The conveyor is a known entity but no turret, and the gunner further down is a turret of
  // another kind. Each gets its own message, and so does an id that does not exist.
  EXPECT_EQ(internal_error_of([&] { sentinel_target_valid(g, conveyor, Pos{3, 5}); }), "not a turret");
  const uint32_t gunner = place(g, EntityKind::GUNNER, Team::B, Pos{8, 8}, Direction::NORTH);
  EXPECT_EQ(internal_error_of([&] {
              sentinel_target_valid(g, gunner, Pos{8, 7});
            }),
            "sentinel_target_valid called on non-sentinel");
  EXPECT_EQ(internal_error_of([&] { gunner_target(g, sentinel); }), "gunner_target called on non-gunner");
  EXPECT_EQ(internal_error_of([&] {
              gunner_target_valid(g, sentinel, Pos{3, 5});
            }),
            "gunner_target_valid called on non-gunner");
  EXPECT_EQ(internal_error_of([&] { gunner_target(g, 99); }), "unknown turret");
}

TEST(Launcher, ThrowsABotOntoAConveyorKeepingItsCooldowns) {
  auto b = board(field());
  GameState& g = b.game;
  const uint32_t launcher = place(g, EntityKind::LAUNCHER, Team::A, Pos{5, 5});
  const uint32_t bot = place(g, EntityKind::BUILDER_BOT, Team::B, Pos{5, 6});  // an enemy bot
  place(g, EntityKind::CONVEYOR, Team::A, Pos{9, 6}, Direction::EAST);
  // Cooldowns that differ from zero and from each other, so a throw that reset, raised or swapped
  // them would be noticed.
  entity(g, bot)->action_cooldown = 2;
  entity(g, bot)->move_cooldown = 1;
  EXPECT_TRUE(launcher_target_valid(g, launcher, Pos{10, 6}));   // 26
  EXPECT_FALSE(launcher_target_valid(g, launcher, Pos{10, 7}));  // 29
  EXPECT_FALSE(launcher_target_valid(g, launcher, Pos{5, 5}));
  EXPECT_FALSE(launcher_target_valid(g, launcher, Pos{5, 12}));
  fixture::clear_events(g);
  // The throw must update three places together: the bot's own position, the tile it leaves and
  // the tile it lands on. Only the launcher's cooldown rises, and no ammo is needed: the team has
  // 0 before and after.
  fire_launcher(g, launcher, bot, Pos{9, 6});
  EXPECT_EQ(entity(g, bot)->position, (Pos{9, 6}));
  EXPECT_EQ(entity(g, bot)->action_cooldown, 2);
  EXPECT_EQ(entity(g, bot)->move_cooldown, 1);
  EXPECT_EQ(g.game_map.tile(Pos{9, 6}).builder_bot, bot);
  EXPECT_FALSE(g.game_map.tile(Pos{5, 6}).builder_bot);
  EXPECT_EQ(entity(g, launcher)->action_cooldown, 1);
  EXPECT_EQ(events(g), (Strings{"UnitMoved 4 (9,6)", "ActionCooldownSet 3 1"}));
  EXPECT_EQ(g.teams[0].ammo, 0);
  EXPECT_EQ(internal_error_of([&] {
              fire_launcher(g, launcher, bot, Pos{12, 6});
            }),
            "position out of bounds: Pos { x: 12, y: 6 }");
  // The failed throw left the bot where it was, so the bounds error has to come before any part of
  // the move.
  EXPECT_EQ(entity(g, bot)->position, (Pos{9, 6}));
  EXPECT_EQ(internal_error_of([&] {
              fire_launcher(g, launcher, launcher, Pos{6, 6});
            }),
            "fire_launcher: bot_id 3 is not a builder bot");
  EXPECT_EQ(state_problems(g), "");

  // The pattern: 88 tiles on an open board, in row order; 27 in a corner.
  const Tiles open = attackable_tiles(g, launcher);
  // There are 89 grid points within a squared distance of 26, and the launcher's own tile is left
  // out. From (5,5) the disk spans 0 to 10 both ways and fits on the board. Its first tile, (4,0),
  // lies at (-1,-5), which is 1 + 25 = 26.
  EXPECT_EQ(open.size(), 88u);
  EXPECT_EQ(open.front(), (Pos{4, 0}));
  EXPECT_EQ(open.back(), (Pos{6, 10}));
  EXPECT_TRUE(
      std::is_sorted(open.begin(), open.end(), [](Pos a, Pos c) { return a.y != c.y ? a.y < c.y : a.x < c.x; }));
  // In the corner only the quarter with x and y from 0 up remains: rows of 6, 6, 5, 5, 4 and 2
  // tiles, 28 in all, less the launcher's own. CENTRE is accepted because a launcher's pattern
  // does not depend on a facing.
  EXPECT_EQ(attackable_tiles_from(g.game_map, EntityKind::LAUNCHER, Pos{0, 0}, Direction::CENTRE).size(), 27u);
}

// Every tile of a small board as a turret's position, every facing, every
// target from two tiles off each edge: validity and the attack pattern agree
// with their definitions (the sentinel's ray of reach 32, the launcher's disk
// of squared radius 26, both listed north to south, west to east).
TEST(Reach, SentinelAndLauncherMatchTheirDefinitionsEverywhere) {
  auto b = board({"AA.....", "AA.....", ".......", ".......", ".......", "BB.....", "BB....."});
  GameState& g = b.game;
  const game_map::GameMap& map = g.game_map;
  const uint32_t sentinel = place(g, EntityKind::SENTINEL, Team::A, Pos{2, 2}, Direction::NORTH);
  const uint32_t launcher = place(g, EntityKind::LAUNCHER, Team::A, Pos{3, 2});
  auto row_order = [](Pos a, Pos c) { return a.y != c.y ? a.y < c.y : a.x < c.x; };
  for (int32_t y = 0; y < map.height(); ++y) {
    for (int32_t x = 0; x < map.width(); ++x) {
      const Pos at{x, y};
      // Writing the position directly leaves the map tiles pointing at the old places, so after
      // this the board suits only the geometric checks below.
      entity(g, sentinel)->position = at;  // the tiles are not consulted
      entity(g, launcher)->position = at;
      // Filled while scanning rows from the north and columns from the west, so comparing it with
      // attackable_tiles checks the order as well as the contents.
      Tiles disk;
      for (int32_t ty = -2; ty < map.height() + 2; ++ty) {
        for (int32_t tx = -2; tx < map.width() + 2; ++tx) {
          const Pos t{tx, ty};
          const int32_t d = game_map::dist_sq(at, t);
          // A distance of at least 1 leaves out the launcher's own tile. The bounds test is needed
          // because the scan goes two tiles past each edge.
          const bool in_disk = map.in_bounds(t) && d >= 1 && d <= 26;
          if (in_disk) disk.push_back(t);
          ASSERT_EQ(launcher_target_valid(g, launcher, t), in_disk) << x << "," << y << " to " << tx << "," << ty;
        }
      }
      ASSERT_EQ(attackable_tiles(g, launcher), disk) << x << "," << y;
      for (int d = 0; d < game_map::kDirectionNb; ++d) {
        const auto facing = static_cast<Direction>(d);
        entity(g, sentinel)->direction = facing;
        Tiles ray = game_map::ray(at, facing, 32, map.width(), map.height());
        for (int32_t ty = -2; ty < map.height() + 2; ++ty) {
          for (int32_t tx = -2; tx < map.width() + 2; ++tx) {
            const Pos t{tx, ty};
            const bool on_ray = std::find(ray.begin(), ray.end(), t) != ray.end();
            ASSERT_EQ(sentinel_target_valid(g, sentinel, t), on_ray) << x << "," << y << " facing " << d;
          }
        }
        // The ray is built outward from the turret, while the pattern is in row order, so it has
        // to be sorted before the two can be compared.
        std::sort(ray.begin(), ray.end(), row_order);
        ASSERT_EQ(attackable_tiles(g, sentinel), ray) << x << "," << y << " facing " << d;
      }
    }
  }
}

// A board two rows high and 131 080 tiles wide: far tiles lie beyond what a
// squared distance can hold in 32 bits (131 072 squared is 2 to the 34th),
// and a wrapped square would bring them into reach.
TEST(Reach, FarTilesOfAVeryWideBoardStayOutOfReach) {
  std::vector<std::string> rows(2, std::string(131080, '.'));
  // Each core fills two columns of both rows, at x 2 to 3 and x 6 to 7. That leaves column 0 for
  // the turrets and (5,1) free as a target that really is in reach.
  rows[0].replace(2, 2, "AA");
  rows[1].replace(2, 2, "AA");
  rows[0].replace(6, 2, "BB");
  rows[1].replace(6, 2, "BB");
  auto b = board(rows);
  GameState& g = b.game;
  const uint32_t launcher = place(g, EntityKind::LAUNCHER, Team::A, Pos{0, 0});
  const uint32_t sentinel = place(g, EntityKind::SENTINEL, Team::A, Pos{0, 1}, Direction::EAST);
  EXPECT_TRUE(launcher_target_valid(g, launcher, Pos{5, 1}));
  // The true value is 2 to the 34th plus 1, which would wrap to 1 in 32 bits and pass as a
  // neighbouring tile.
  EXPECT_FALSE(launcher_target_valid(g, launcher, Pos{131072, 1}));
  EXPECT_FALSE(launcher_target_valid(g, launcher, Pos{131072, 0}));
  // 65536 squared is 2 to the 32nd and would wrap to 0, under the limit of 32, and the tile does
  // lie on the sentinel's eastward line. Only a distance that does not wrap rejects it.
  EXPECT_FALSE(sentinel_target_valid(g, sentinel, Pos{65536, 1}));
}

TEST(Gunner, RotationPaysTurnsAndRecordsSnapshotThenCooldown) {
  auto b = board(field());
  GameState& g = b.game;
  const uint32_t gunner = place(g, EntityKind::GUNNER, Team::A, Pos{5, 5}, Direction::EAST);
  rotate_gunner(g, gunner, Direction::NORTHWEST);
  EXPECT_EQ(entity(g, gunner)->direction, Direction::NORTHWEST);
  EXPECT_EQ(g.teams[0].titanium, 490);  // not scaled
  EXPECT_EQ(entity(g, gunner)->action_cooldown, 1);
  EXPECT_EQ(events(g), (Strings{"EntitySnapshot 3 GUNNER A (5,5)", "ActionCooldownSet 3 1"}));
  // The snapshot already holds the new facing, so it must be recorded after the direction is
  // changed.
  EXPECT_EQ(std::get<game::EntitySnapshot>(g.recorder.turns().back()[0]).direction, Direction::NORTHWEST);

  struct Case {
    uint32_t id;
    Direction d;
    int32_t cooldown;
    int32_t titanium;
    const char* error;
  };
  // Each row breaks one condition and keeps the others good enough to reach it. NORTHWEST is
  // refused because the gunner already faces that way after the turn above, and 9 titanium is one
  // short of the price of 10.
  const Case cases[] = {
      {99, Direction::NORTH, 0, 500, "unknown turret 99"},
      {1, Direction::NORTH, 0, 500, "rotate_gunner called on non-gunner 1"},
      {gunner, Direction::NORTH, 1, 500, "gunner 3 cannot rotate yet"},
      {gunner, Direction::CENTRE, 0, 500, "gunner 3 must rotate to a different compass direction"},
      {gunner, Direction::NORTHWEST, 0, 500, "gunner 3 must rotate to a different compass direction"},
      {gunner, Direction::NORTH, 0, 9, "team A cannot afford gunner rotation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Cooldown and titanium are set afresh for each case, so no case depends on the one before.
    // The checks after the call show that a refused rotation changes no facing, takes no titanium
    // and records nothing.
    entity(g, gunner)->action_cooldown = c.cooldown;
    g.teams[0].titanium = c.titanium;
    fixture::clear_events(g);
    EXPECT_EQ(internal_error_of([&] { rotate_gunner(g, c.id, c.d); }), c.error);
    EXPECT_EQ(entity(g, gunner)->direction, Direction::NORTHWEST);
    EXPECT_EQ(g.teams[0].titanium, c.titanium);
    EXPECT_TRUE(events(g).empty());
  }
}

TEST(Ammo, ConversionOncePerRoundPerTeam) {
  auto b = board(field());
  GameState& g = b.game;
  convert_ammo(g, Team::A, 5);
  EXPECT_EQ(g.teams[0].titanium, 495);
  EXPECT_EQ(g.teams[0].ammo, 5);
  EXPECT_EQ(g.teams[0].last_convert_round, 0);
  EXPECT_EQ(events(g), (Strings{"AmmoConverted A 5"}));
  // Team A still has 495 titanium, so the round limit alone causes this refusal.
  EXPECT_EQ(internal_error_of([&] { convert_ammo(g, Team::A, 5); }), "team A already converted ammo this turn");
  convert_ammo(g, Team::B, 500);  // the other team has its own turn
  EXPECT_EQ(g.teams[1].titanium, 0);
  // A new round lets both teams convert again. Team B spent all 500 in the last round and so fails
  // on price, even for 1.
  g.round = 1;
  EXPECT_EQ(internal_error_of([&] { convert_ammo(g, Team::B, 1); }),
            "team B cannot afford to convert 1 titanium to ammo");
  EXPECT_EQ(internal_error_of([&] { convert_ammo(g, Team::A, 0); }), "convert_ammo amount must be positive");
  // This succeeds in the same round as the refused amount of 0, so a refusal does not use up the
  // round's conversion. Titanium turns into ammo one for one: 5 + 495 = 500.
  convert_ammo(g, Team::A, 495);
  EXPECT_EQ(g.teams[0].ammo, 500);
  EXPECT_EQ(g.teams[0].titanium, 0);
}

TEST(SpendShot, ChecksAmmoThenKind) {
  auto b = board(field());
  GameState& g = b.game;
  EXPECT_EQ(internal_error_of([&] { spend_shot(g, 99, 0, 1); }), "unknown turret id");
  // Entity 1 is team A's core, and the team has no ammo. Asking for 4 fails on ammo before the
  // kind is looked at; asking for 0 passes that check and then fails because a core is no turret.
  EXPECT_EQ(internal_error_of([&] { spend_shot(g, 1, 4, 1); }),
            "team A does not have enough global ammo to fire turret 1");
  EXPECT_EQ(internal_error_of([&] { spend_shot(g, 1, 0, 1); }), "not a turret");
  EXPECT_EQ(internal_error_of([&] { attackable_tiles(g, 1); }), "not a turret");
  EXPECT_EQ(internal_error_of([&] { attackable_tiles(g, 99); }), "unknown turret");
}

}  // namespace
}  // namespace velim::game
