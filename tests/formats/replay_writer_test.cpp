/*
 * Pins the replay encoding and the way replay files reach the disk. Three separate readings judge
 * the encoder: protoc decodes a small game against the schema, hand-spelled wire bytes fix
 * presence and encoding, and the generated classes parse and reserialize a random game. That round
 * trip would not notice two values in each other's place, so the first two carry the meaning. The
 * file tests take the result of encode_replay as given and compare it with what write_replay
 * leaves in a scratch directory made for the test, then look at errors and leftovers.
 */
#include "formats/replay_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "formats/velim.pb.h"
#include "scratch_dir.h"
#include "wire_bytes.h"

namespace velim::formats {
namespace {

using namespace game;
using namespace game_map;

using namespace wire;
namespace fs = std::filesystem;
using E = Environment;

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// The collected amount is base / 10 in whole numbers: base 510 gives 51, while base 7 gives 0 and
// so leaves both collected fields out of the file. The scale and the last convert round are
// nonzero although the expected bytes below have no place for them, so an encoder that wrote them
// would fail.
TeamRecord team_record(int32_t base) {
  TeamRecord t;
  t.titanium = base;
  t.titanium_collected = base / 10;
  t.ammo = 4;
  t.scale = 1200;
  t.last_convert_round = 1;
  t.committed_store[0] = 5;
  t.committed_store[15] = 0xFFFFFFFFu;
  t.pending_store[3] = 99;  // not part of the file
  return t;
}

// A two-round game holding every event kind and every entity kind.
Recorder small_game() {
  Recorder r({{E::EMPTY, E::WALL, E::ORE_TITANIUM}, {E::EMPTY, E::EMPTY, E::EMPTY}, {}},
             {{{0, 0}, Team::B}, {{1, 0}, Team::A}});
  r.new_turn();
  // Fields left out of these initializers keep their defaults. For the snapshots below that means
  // team A and position (0, 0), as the byte cases further down show.
  r.append(EntitySnapshot{.id = 3,
                          .kind = EntityKind::BUILDER_BOT,
                          .team = Team::B,
                          .position = {0, 0},
                          .hp = 40,
                          .max_hp = 40,
                          .move_cooldown = 1});
  r.append(ActionCooldownSet{1, 1});
  r.append(UnitLog{.id = 3, .text = "hi\n", .interrupted = true});
  r.append(RoundStats(team_record(500), team_record(0)));
  r.new_turn();
  r.append(UnitMoved{3, {0, 1}});
  r.append(MoveCooldownSet{3, 1});
  r.append(EntityRemoved{4});
  r.append(ResourceTransfers{{{{2, 0}, {2, 1}, 7}, {{2, 1}, {1, 1}, 0}}});
  r.append(HpChanged{2, -2});
  r.append(IndicatorLine{3, {0, 0}, {2, 1}, 255, 0, 10});
  r.append(IndicatorDot{3, {1, 1}, 0, 128, 0});
  r.append(UnitFired{3, {1, 1}});
  r.append(UnitHealed{3, {0, 1}});
  r.append(BuildingBuilt{3, {1, 1}});
  r.append(TurretFired{{2, 2}, {2, 0}});
  r.append(AmmoConverted{Team::B, 20});
  r.append(EntitySnapshot{.id = 5,
                          .kind = EntityKind::CONVEYOR,
                          .team = Team::A,
                          .direction = Direction::NORTH,
                          .holds_resource = true,
                          .position = {1, 1},
                          .hp = 20,
                          .max_hp = 20});
  r.append(EntitySnapshot{
      .id = 6, .kind = EntityKind::SPLITTER, .direction = Direction::WEST, .position = {2, 1}, .hp = 20, .max_hp = 20});
  r.append(
      EntitySnapshot{.id = 7, .kind = EntityKind::HARVESTER, .position = {2, 0}, .hp = 30, .max_hp = 30, .timer = 3});
  r.append(EntitySnapshot{.id = 8, .kind = EntityKind::BARRIER, .position = {0, 2}, .hp = 30, .max_hp = 30});
  r.append(EntitySnapshot{
      .id = 1, .kind = EntityKind::CORE, .team = Team::B, .hp = 498, .max_hp = 500, .action_cooldown = 1});
  r.append(EntitySnapshot{
      .id = 9, .kind = EntityKind::GUNNER, .direction = Direction::CENTRE, .position = {1, 2}, .hp = 25, .max_hp = 25});
  r.append(EntitySnapshot{.id = 10,
                          .kind = EntityKind::SENTINEL,
                          .direction = Direction::NORTHWEST,
                          .position = {2, 2},
                          .hp = 40,
                          .max_hp = 40});
  r.append(EntitySnapshot{.id = 11,
                          .kind = EntityKind::LAUNCHER,
                          .team = Team::B,
                          .position = {0, 1},
                          .hp = 30,
                          .max_hp = 30,
                          .action_cooldown = 2});
  r.append(RoundStats(team_record(510), team_record(10)));
  return r;
}

class ReplayFileTest : public ScratchDirTest {
 protected:
  ReplayFileTest() : ScratchDirTest("velim_replay_") {}

  // Runs protoc through the shell, with the schema named relative to the src include root, and
  // returns the text it prints. The exit status is checked with EXPECT because ASSERT needs a
  // function that returns void; after a failure the output is still read and the caller's
  // comparison still runs.
  std::string protoc_decode(const fs::path& file) {
    const fs::path out = dir_ / "decoded.txt";
    const std::string command = std::string(VELIM_PROTOC) + " -I" + VELIM_SOURCE_DIR +
                                "/src --decode=velim.schema.Replay formats/velim.proto < " + file.string() + " > " +
                                out.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return read_file(out);
  }
};

TEST_F(ReplayFileTest, SmallGameDecodesAgainstTheSchema) {
  const fs::path path = dir_ / "game.replay26";
  ASSERT_EQ(write_replay(small_game(), path.string(), Team::B, "gg", "resigned"), std::nullopt);
  // The decoded text shows field names and values, so a change to small_game or to a field name in
  // the schema needs a matching change in small_game.txt.
  EXPECT_EQ(protoc_decode(path), read_file(fs::path(VELIM_SOURCE_DIR) / "tests/formats/testdata/small_game.txt"));
}

// What a decoder cannot show: which fields are present with value 0, which
// are absent, and the exact encoding. Each case is a whole file.
TEST(ReplayBytes, PresenceAndEncodingArePinned) {
  // The map field is written even for a recorder with no rows or cores, as the bytes 0A 00: field
  // 1 with wire type 2 gives the key 1 * 8 + 2 = 10, and the length is 0.
  const std::string empty_map = field_bytes(1, "");
  auto one_event = [](Event event) {
    Recorder r({}, {});
    r.new_turn();
    r.append(std::move(event));
    return encode_replay(r, std::nullopt, std::nullopt, "");
  };
  // The argument is the event's own field including its key. It is wrapped as an event, field 1 of
  // the turn, and then as a turn, field 3 of the file. The win condition follows even when empty,
  // as field 6 with length 0.
  auto file_with_event = [&](const std::string& oneof) {
    return empty_map + field_bytes(3, field_bytes(1, oneof)) + field_bytes(6, "");
  };
  // As a 64-bit number -2 is all ones except the lowest bit. Cut into groups of seven bits, the
  // lowest group with its continuation bit is FE, the next eight are FF, and the one bit left over
  // gives 01.
  const std::string ten_byte_minus_two = "\xfe\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  struct Case {
    const char* name;
    std::string actual;
    std::string expected;
  };
  const Recorder no_turns({}, {});
  // The wire helpers write a zero like any other value, so a field the encoder must omit is left
  // out of the expected sum by hand. Single zero bytes are built with a count because the literal
  // "\0" would convert to an empty string. For a win of team A, key(4, 0) is 4 * 8 + 0 = 32, so
  // the file holds 20 00 in hex where a draw has nothing.
  const Case cases[] = {
      {"draw: no field 4", encode_replay(no_turns, std::nullopt, std::nullopt, "timeout"),
       empty_map + field_bytes(6, "timeout")},
      {"team A wins: field 4 is 0", encode_replay(no_turns, Team::A, std::nullopt, "coinflip"),
       empty_map + key(4, 0) + std::string(1, '\0') + field_bytes(6, "coinflip")},
      {"team B wins, empty resign message kept", encode_replay(no_turns, Team::B, std::string(), "resigned"),
       empty_map + key(4, 0) + "\x01" + field_bytes(5, "") + field_bytes(6, "resigned")},
      {"empty turn",
       [] {
         Recorder r({}, {});
         r.new_turn();
         return encode_replay(r, std::nullopt, std::nullopt, "");
       }(),
       empty_map + field_bytes(3, "") + field_bytes(6, "")},
      {"negative delta takes ten bytes", one_event(HpChanged{3, -2}),
       file_with_event(field_bytes(5, field_int32(1, 3) + key(2, 0) + ten_byte_minus_two))},
      {"resource id 0 is written, Pos (0, 0) is empty", one_event(ResourceTransfers{{{{0, 0}, {1, 0}, 0}}}),
       file_with_event(field_bytes(4, field_bytes(1, field_bytes(1, "") + field_bytes(2, field_int32(1, 1)) +
                                                         key(3, 0) + std::string(1, '\0'))))},
      {"empty log text and false flag are absent", one_event(UnitLog{.id = 4}),
       file_with_event(field_bytes(9, field_int32(1, 4)))},
      {"log text and true flag", one_event(UnitLog{.id = 4, .text = "ok", .interrupted = true}),
       file_with_event(field_bytes(9, field_int32(1, 4) + field_bytes(2, "ok") + field_int32(4, 1)))},
      {"team A entity has no team field; direction renumbered",
       one_event(EntitySnapshot{.id = 5,
                                .kind = EntityKind::CONVEYOR,
                                .direction = Direction::EAST,
                                .position = {-1, 0},
                                .hp = 20,
                                .max_hp = 20}),
       file_with_event(
           field_bytes(1, field_bytes(1, field_int32(1, 5) + field_bytes(3, field_int32(1, -1)) + field_int32(4, 20) +
                                             field_int32(5, 20) + field_bytes(11, field_int32(1, 3)))))},
      {"gunner facing CENTRE is an empty state",
       one_event(EntitySnapshot{.id = 6, .kind = EntityKind::GUNNER, .team = Team::B}),
       file_with_event(field_bytes(
           1, field_bytes(1, field_int32(1, 6) + field_int32(2, 1) + field_bytes(3, "") + field_bytes(21, ""))))},
      {"team stats: 16 packed store values, fields 3 and 4 equal", one_event(RoundStats(team_record(7), {})),
       file_with_event(field_bytes(
           6, field_bytes(1, field_bytes(1, field_int32(1, 7) +
                                                field_bytes(6, "\x05" + std::string(14, '\0') + varint(0xFFFFFFFFu)) +
                                                field_int32(7, 4)) +
                                 field_bytes(2, field_bytes(6, std::string(16, '\0'))))))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(ReplayBytes, BoardNumbersCoresAndPacksTiles) {
  // The width 3 comes from the first row, though the second has a single tile. Cores are numbered
  // 1 to 3 in list order, and zero coordinates and team A are omitted. The cores at (3, 0) and (0,
  // 2) lie outside this board and are still expected as given, so the encoder must not drop or
  // clamp them.
  const Recorder r({{E::WALL, E::EMPTY, E::ORE_TITANIUM}, {E::EMPTY}},
                   {{{3, 0}, Team::B}, {{0, 2}, Team::A}, {{1, 1}, Team::B}});
  const std::string expected_map =
      field_int32(1, 3) + field_int32(2, 2) + field_bytes(3, field_bytes(1, std::string("\x01\x00\x02", 3))) +
      field_bytes(3, field_bytes(1, std::string(1, '\0'))) +
      field_bytes(4, field_int32(1, 1) + field_int32(2, 1) + field_bytes(3, field_int32(1, 3))) +
      field_bytes(4, field_int32(1, 2) + field_bytes(3, field_int32(2, 2))) +
      field_bytes(4, field_int32(1, 3) + field_int32(2, 1) + field_bytes(3, field_int32(1, 1) + field_int32(2, 1)));
  EXPECT_EQ(encode_replay(r, std::nullopt, std::nullopt, "x"), field_bytes(1, expected_map) + field_bytes(6, "x"));
}

// The library's own parser and serializer must see the writer's output as
// canonical: parsing and re-serializing gives the same bytes, on a large
// replay drawn at random over every kind.
TEST(ReplayBytes, GeneratedCodeReproducesTheBytesOfARandomGame) {
  std::mt19937 rng(7);
  auto n = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // The board is 30 by 20, so this range includes negative and off-board coordinates.
  auto p = [&] { return Pos{n(-3, 40), n(-3, 40)}; };
  auto u = [&] { return static_cast<uint32_t>(n(0, 1 << 30)); };
  std::vector<std::vector<E>> rows(20, std::vector<E>(30));
  for (auto& row : rows)
    for (E& t : row) t = static_cast<E>(n(0, 2));
  Recorder r(rows, {{{1, 1}, Team::A}, {{20, 10}, Team::B}});
  for (int turn = 0; turn < 50; ++turn) {
    r.new_turn();
    for (int i = 0; i < 60; ++i) {
      // The default takes 15 and any number above it, so a new event kind needs a case of its own,
      // or AmmoConverted is drawn in its place.
      switch (n(0, kEventKindNb - 1)) {
        case 0:
          r.append(EntitySnapshot{.id = u(),
                                  .kind = static_cast<EntityKind>(n(0, kEntityKindNb - 1)),
                                  .team = static_cast<Team>(n(0, 1)),
                                  .direction = static_cast<Direction>(n(0, 8)),
                                  .holds_resource = n(0, 1) == 1,
                                  .position = p(),
                                  .hp = n(-5, 500),
                                  .max_hp = n(0, 500),
                                  .action_cooldown = n(0, 2),
                                  .move_cooldown = n(0, 1),
                                  .timer = n(0, 4)});
          break;
        case 1:
          r.append(UnitMoved{u(), p()});
          break;
        case 2:
          r.append(EntityRemoved{u()});
          break;
        case 3: {
          std::vector<Transfer> list(n(0, 5));
          for (Transfer& t : list) t = {p(), p(), u()};
          r.append(ResourceTransfers{std::move(list)});
          break;
        }
        case 4:
          r.append(HpChanged{u(), n(-18, 4)});
          break;
        case 5: {
          TeamRecord a, b;
          // The largest product is 3 * 2^30 = 3221225472, which is beyond the signed 32-bit range
          // but below 2^32, so large store values occur and none wraps.
          for (uint32_t& v : a.committed_store) v = u() * 3;
          a.titanium = n(-10, 100000);
          b.ammo = n(0, 50);
          r.append(RoundStats(a, b));
          break;
        }
        case 6:
          r.append(ActionCooldownSet{u(), n(0, 2)});
          break;
        case 7:
          r.append(MoveCooldownSet{u(), n(0, 1)});
          break;
        case 8:
          // Above 127 characters the length of the text needs a two-byte varint, and so do the
          // lengths of the messages around it. With 0 characters the text field is absent.
          r.append(UnitLog{.id = u(), .text = std::string(n(0, 300), 'a'), .interrupted = n(0, 1) == 1});
          break;
        case 9:
          r.append(IndicatorLine{u(), p(), p(), n(0, 255), n(0, 255), n(-1, 300)});
          break;
        case 10:
          r.append(IndicatorDot{u(), p(), n(0, 255), n(0, 255), n(0, 255)});
          break;
        case 11:
          r.append(UnitFired{u(), p()});
          break;
        case 12:
          r.append(UnitHealed{u(), p()});
          break;
        case 13:
          r.append(BuildingBuilt{u(), p()});
          break;
        case 14:
          r.append(TurretFired{p(), p()});
          break;
        default:
          r.append(AmmoConverted{static_cast<Team>(n(0, 1)), n(0, 100)});
          break;
      }
    }
  }
  const std::string bytes = encode_replay(r, Team::A, std::nullopt, "titanium_collected");
  schema::Replay message;
  ASSERT_TRUE(message.ParseFromString(bytes));
  EXPECT_EQ(message.turns_size(), 50);
  // Team A has the value 0, so presence, not the value, tells its win from a draw.
  EXPECT_TRUE(message.has_winner());
  // The library writes known fields in number order with the shortest varints, and drops zeros in
  // fields without presence. A field out of order, an overlong number or a needless zero in the
  // encoder's output would therefore make the two strings differ.
  EXPECT_EQ(message.SerializeAsString(), bytes);
}

TEST_F(ReplayFileTest, CreatesDirectoriesAndReplacesWholeFiles) {
  const Recorder r = small_game();
  const std::string expected = encode_replay(r, std::nullopt, std::nullopt, "timeout");

  // Two missing directory levels are created.
  const fs::path deep = dir_ / "outer" / "inner" / "game.replay26";
  ASSERT_EQ(write_replay(r, deep.string(), std::nullopt, std::nullopt, "timeout"), std::nullopt);
  EXPECT_EQ(read_file(deep), expected);

  // No directory part: the current directory, nothing created.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  // The result is checked only after the working directory is restored. That directory belongs to
  // the whole process, and a failed ASSERT returns from the test at once, which would leave later
  // tests in a removed directory.
  const auto plain = write_replay(r, "replay.replay26", std::nullopt, std::nullopt, "timeout");
  fs::current_path(cwd);
  ASSERT_EQ(plain, std::nullopt);
  EXPECT_EQ(read_file(dir_ / "replay.replay26"), expected);

  // An existing, longer file is replaced, and no temporary file is left.
  const fs::path existing = dir_ / "outer" / "old.replay26";
  // The unnamed stream is closed at the end of the statement, so the old content is in the file
  // before the write. It is twice as long as the replay, so overwriting without truncation would
  // leave a tail of z.
  std::ofstream(existing) << std::string(expected.size() * 2, 'z');
  ASSERT_EQ(write_replay(r, existing.string(), std::nullopt, std::nullopt, "timeout"), std::nullopt);
  EXPECT_EQ(read_file(existing), expected);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ / "outer")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"inner", "old.replay26"}));
}

TEST_F(ReplayFileTest, FailuresReturnTheSystemMessageAndLeaveNothing) {
  const Recorder r = small_game();
  std::ofstream(dir_ / "plain_file") << "x";
  fs::create_directories(dir_ / "a_directory");
  struct Case {
    fs::path path;
    std::string error;
  };
  // The first path needs a directory below a regular file, and the second names an existing
  // directory as the target. The texts are the system's own for those two errors.
  const Case cases[] = {
      {dir_ / "plain_file" / "sub" / "game.replay26", "Not a directory"},
      {dir_ / "a_directory", "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // An empty optional means success and compares unequal to any string, so a write that goes
    // through fails here too.
    EXPECT_EQ(write_replay(r, c.path.string(), Team::A, std::nullopt, "timeout"), c.error);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a_directory", "plain_file"}));
  // Together with the listing above, this finds a temporary file left beside the target or inside
  // it.
  EXPECT_TRUE(fs::is_empty(dir_ / "a_directory"));
}

}  // namespace
}  // namespace velim::formats
