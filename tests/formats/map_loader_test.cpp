/*
 * Checks how Protobuf-encoded board maps are decoded and refused, using hand-built bytes, files on
 * disk and output from protoc. Small builders compose messages from the inside out, and decode_map
 * turns the bytes into either rows and cores or an error with a kind and a text. The table test
 * pins that text exactly, while the file tests go through load_map in a scratch directory and need
 * a protoc that can be run. The last test feeds in random and damaged bytes and checks only
 * general properties of the outcome.
 */
#include "formats/map_loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "wire_bytes.h"

namespace velim::formats {
namespace {

using namespace game_map;

using namespace wire;
namespace fs = std::filesystem;
using E = Environment;

// Returns the bare message body with no key or length, so that the caller can wrap it as a field.
std::string pos(int32_t x, int32_t y) { return field_int32(1, x) + field_int32(2, y); }

// Leaves out the id (field 1) and writes the team before the position. Cases that need another
// order or a missing part spell out the bytes themselves.
std::string core(int32_t team, int32_t x, int32_t y) {
  return field_bytes(4, field_int32(2, team) + field_bytes(3, pos(x, y)));
}

// Writes the tiles as one packed run. Unpacked tiles are built by hand where a test needs them.
std::string row(std::initializer_list<int32_t> tiles) {
  std::string packed;
  for (int32_t t : tiles) packed += int32(t);
  return field_bytes(3, field_bytes(1, packed));
}

// 4 x 3 board, team A at (0, 0) and team B at (2, 1).
std::string valid_map() {
  // A core covers 2x2 tiles from its position, so team B's reaches (3, 2), the last column and row
  // of the board. One step further right or down would no longer fit.
  return row({0, 1, 2, 0}) + row({0, 0, 0, 0}) + row({2, 0, 0, 1}) + core(0, 0, 0) + core(1, 2, 1);
}

// Wire types 3 and 4 open and close a group, so a depth of 2 gives start, start, end, end. The map
// schema does not use field 9, so the decoder has to skip the groups, nesting included.
std::string nested_groups(int depth) {
  std::string bytes;
  for (int i = 0; i < depth; ++i) bytes += key(9, 3);
  for (int i = 0; i < depth; ++i) bytes += key(9, 4);
  return bytes;
}

TEST(MapLoader, LoadsRowsAndCoresInFileOrder) {
  const MapLoadResult result = decode_map(valid_map());
  ASSERT_TRUE(result.ok()) << result.error->message;
  const std::vector<std::vector<E>> rows = {{E::EMPTY, E::WALL, E::ORE_TITANIUM, E::EMPTY},
                                            {E::EMPTY, E::EMPTY, E::EMPTY, E::EMPTY},
                                            {E::ORE_TITANIUM, E::EMPTY, E::EMPTY, E::WALL}};
  EXPECT_EQ(result.map.rows, rows);
  const std::vector<MapCore> cores = {{{0, 0}, Team::A}, {{2, 1}, Team::B}};
  EXPECT_EQ(result.map.cores, cores);
}

TEST(MapLoader, DecodingRulesForOrderRepeatsAndMerges) {
  // Cores before rows; width and height that disagree with the rows; the
  // team given twice (last wins); the position given twice (merged); ids
  // duplicated and missing; an empty position meaning (0, 0); a row longer
  // than the first; tiles as unpacked varints next to a packed run.
  const std::string bytes =
      field_int32(1, 17) + field_int32(2, -3) +
      field_bytes(4, field_int32(1, 7) + field_int32(2, 1) + field_int32(2, 0) + field_bytes(3, "")) +
      field_bytes(4, field_int32(1, 7) + field_bytes(3, field_int32(1, 2)) + field_int32(2, 1) +
                         field_bytes(3, field_int32(2, 1))) +
      field_bytes(3, key(1, 0) + varint(1) + field_bytes(1, int32(2) + int32(0)) + key(1, 0) + varint(0)) +
      row({0, 0, 0, 0, 1}) + row({0, 0, 0, 0});
  // The first row collects 1 from a lone varint, 2 and 0 from the packed run and 0 from another
  // varint, in the order written. The second core's position arrives as {x: 2} and then {y: 1},
  // and merges to (2, 1). Width 17 and height -3 have no effect, and the fifth tile of the longer
  // row is kept.
  const MapLoadResult result = decode_map(bytes);
  ASSERT_TRUE(result.ok()) << result.error->message;
  const std::vector<std::vector<E>> rows = {{E::WALL, E::ORE_TITANIUM, E::EMPTY, E::EMPTY},
                                            {E::EMPTY, E::EMPTY, E::EMPTY, E::EMPTY, E::WALL},
                                            {E::EMPTY, E::EMPTY, E::EMPTY, E::EMPTY}};
  EXPECT_EQ(result.map.rows, rows);
  const std::vector<MapCore> cores = {{{0, 0}, Team::A}, {{2, 1}, Team::B}};
  EXPECT_EQ(result.map.cores, cores);
}

// Several cases hold bytes that would look valid if a number were cut to its low bits. 4294967304
// cut to 32 bits is 8, the key of field 1 as a varint. In a ten-byte varint the last byte starts
// at bit 63, so only its lowest bit fits: the length ending in \x02 would wrap to 0 and pass as an
// empty row.
TEST(MapLoader, EveryErrorHasItsText) {
  // Only the length is large. The cases supply at most four bytes after it, so the answer must be
  // an underflow.
  const std::string big_length = varint(uint64_t{1} << 31);  // 2 GB
  // After this prefix comes the path to the fault, innermost field first, as in "Pos.x:
  // CorePosition.position: Map.cores". A bad key has no field to name, so its path starts at the
  // enclosing message's field.
  const std::string decode = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    std::string bytes;
    MapErrorKind kind;
    // Cores are counted from 1 and rows from 0 in these texts: the core added after the two of
    // valid_map() is "core 3", while the short second row is "map row 1".
    std::string message;
  };
  // Inputs with two faults fix which check speaks first: a bad tile is reported before a bad core
  // or a missing team, and a missing position before an unknown team. "Buffer underflow" means the
  // input itself ends, "delimited length exceeded" that a field runs past its enclosing message
  // although more bytes follow. In "tiles past their row" the row is 2 bytes long, which the
  // tiles' key and length use up, so the three tile bytes lie outside it. Strings with a zero byte
  // need an explicit length, or they would end there.
  const Case cases[] = {
      {"empty file", "", MapErrorKind::TEAMS, "map must have a core for each team"},
      {"team A only", row({0, 0, 0}) + row({0, 0, 0}) + core(0, 0, 0), MapErrorKind::TEAMS,
       "map must have a core for each team"},
      {"tile 3", row({0, 3}) + core(0, 0, 0), MapErrorKind::ENVIRONMENT, "unknown environment value: 3"},
      {"tile -1", row({0, -1, 5}), MapErrorKind::ENVIRONMENT, "unknown environment value: -1"},
      {"tile before core", row({7}) + field_bytes(4, field_int32(2, 9)), MapErrorKind::ENVIRONMENT,
       "unknown environment value: 7"},
      {"team 2", valid_map() + core(2, 0, 0), MapErrorKind::TEAM, "unknown team value: 2"},
      {"team -5", valid_map() + core(-5, 0, 0), MapErrorKind::TEAM, "unknown team value: -5"},
      {"position before team", valid_map() + field_bytes(4, field_int32(2, 9)), MapErrorKind::CORE_POSITION,
       "core missing position"},
      {"truncated varint", valid_map() + key(1, 0) + "\x80", MapErrorKind::DECODE,
       decode + "Map.width: invalid varint"},
      {"eleven-byte varint", key(1, 0) + std::string(10, '\x80') + "\x01", MapErrorKind::DECODE,
       decode + "Map.width: invalid varint"},
      {"truncated key", "\xff", MapErrorKind::DECODE, decode + "invalid varint"},
      {"key above 32 bits", varint((uint64_t{1} << 32) | 8), MapErrorKind::DECODE,
       decode + "invalid key value: 4294967304"},
      {"key beyond 64 bits", std::string("\x80\x88\x80\x80\x80\x80\x80\x80\x80\x50", 10) + valid_map(),
       MapErrorKind::DECODE, decode + "invalid key value: beyond 2^64-1"},
      {"length beyond 64 bits", key(3, 2) + std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", 10) + valid_map(),
       MapErrorKind::DECODE, decode + "Map.rows: buffer underflow"},
      {"wire type 6", key(1, 6), MapErrorKind::DECODE, decode + "invalid wire type value: 6"},
      {"wire type 7 in a Pos", field_bytes(4, field_bytes(3, key(40, 7))), MapErrorKind::DECODE,
       decode + "CorePosition.position: Map.cores: invalid wire type value: 7"},
      {"field number 0", key(0, 0) + varint(1), MapErrorKind::DECODE, decode + "invalid tag value: 0"},
      {"rows as varint", key(3, 0) + varint(1), MapErrorKind::DECODE,
       decode + "Map.rows: invalid wire type: varint (expected length-delimited)"},
      {"x as 32-bit", field_bytes(4, field_bytes(3, key(1, 5) + "abcd")), MapErrorKind::DECODE,
       decode + "Pos.x: CorePosition.position: Map.cores: invalid wire type: 32-bit (expected varint)"},
      {"tiles as 64-bit", field_bytes(3, key(1, 1) + "12345678"), MapErrorKind::DECODE,
       decode + "TileRow.tiles: Map.rows: invalid wire type: 64-bit (expected length-delimited)"},
      {"team as group", field_bytes(4, key(2, 3) + key(2, 4)), MapErrorKind::DECODE,
       decode + "CorePosition.team: Map.cores: invalid wire type: start group (expected varint)"},
      {"row past the end", key(3, 2) + varint(5) + "\x0a", MapErrorKind::DECODE, decode + "Map.rows: buffer underflow"},
      {"2 GB row in 10 bytes", key(3, 2) + big_length + "abcd", MapErrorKind::DECODE,
       decode + "Map.rows: buffer underflow"},
      {"2 GB unknown field", key(12, 2) + big_length, MapErrorKind::DECODE, decode + "buffer underflow"},
      {"huge length", key(12, 2) + varint(~uint64_t{0}), MapErrorKind::DECODE, decode + "buffer underflow"},
      {"tiles past their row", key(3, 2) + varint(2) + key(1, 2) + varint(3) + std::string(3, '\0'),
       MapErrorKind::DECODE, decode + "TileRow.tiles: Map.rows: delimited length exceeded"},
      {"varint cut by its row", key(3, 2) + varint(2) + key(1, 0) + std::string("\x81\x00", 2), MapErrorKind::DECODE,
       decode + "TileRow.tiles: Map.rows: invalid varint"},
      {"truncated fixed64", key(9, 1) + "abc", MapErrorKind::DECODE, decode + "buffer underflow"},
      {"truncated fixed32 in a row", field_bytes(3, key(9, 5) + "ab") + "cd", MapErrorKind::DECODE,
       decode + "Map.rows: delimited length exceeded"},
      {"stray end group", key(9, 4), MapErrorKind::DECODE, decode + "unexpected end group tag"},
      {"mismatched end group", key(9, 3) + key(10, 4), MapErrorKind::DECODE, decode + "unexpected end group tag"},
      {"unterminated group", key(9, 3) + field_int32(1, 1), MapErrorKind::DECODE, decode + "buffer underflow"},
      {"groups 101 deep", nested_groups(101), MapErrorKind::DECODE, decode + "recursion limit reached"},
      {"short row", row({0, 0, 0}) + row({0, 0}) + row({0, 0, 0}) + core(0, 0, 0) + core(1, 1, 1), MapErrorKind::SHAPE,
       "map row 1 has 2 tiles, fewer than the 3 of the first row"},
      {"core off the east edge", valid_map() + core(1, 3, 0), MapErrorKind::SHAPE,
       "core 3 at (3, 0) does not fit on the 4x3 board"},
      {"core at a negative x", valid_map() + core(0, -1, 0), MapErrorKind::SHAPE,
       "core 3 at (-1, 0) does not fit on the 4x3 board"},
      {"core at the largest x", valid_map() + core(0, 2147483647, 0), MapErrorKind::SHAPE,
       "core 3 at (2147483647, 0) does not fit on the 4x3 board"},
      {"no rows", core(0, 0, 0) + core(1, 0, 0), MapErrorKind::SHAPE, "core 1 at (0, 0) does not fit on the 0x0 board"},
      {"overlapping cores", valid_map() + core(0, 1, 1), MapErrorKind::SHAPE,
       "core 3 at (1, 1) overlaps core 1 at (0, 0)"},
      {"same tile", valid_map() + core(0, 2, 1), MapErrorKind::SHAPE, "core 3 at (2, 1) overlaps core 2 at (2, 1)"},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure. The ASSERT below ends the whole test, so later cases do not
    // run after it.
    SCOPED_TRACE(c.name);
    const MapLoadResult result = decode_map(c.bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->kind, c.kind);
    EXPECT_EQ(result.error->message, c.message);
    // Many cases start with a complete valid map, so this shows that rows and cores read before
    // the fault are not handed out.
    EXPECT_TRUE(result.map.rows.empty() && result.map.cores.empty());
  }
  // The kinds run_game reports with the "failed to load map" prefix.
  EXPECT_TRUE(is_load_failure(MapErrorKind::READ));
  EXPECT_TRUE(is_load_failure(MapErrorKind::DECODE));
  EXPECT_TRUE(is_load_failure(MapErrorKind::TEAMS));
  EXPECT_TRUE(is_load_failure(MapErrorKind::SHAPE));
  // The remaining kinds concern a single tile or core value and do not get that prefix.
  EXPECT_FALSE(is_load_failure(MapErrorKind::ENVIRONMENT));
  EXPECT_FALSE(is_load_failure(MapErrorKind::CORE_POSITION));
  EXPECT_FALSE(is_load_failure(MapErrorKind::TEAM));
}

TEST(MapLoader, GroupsUpToTheRecursionLimitAreSkipped) {
  // 100 levels pass here and 101 fail in the error table, which fixes the limit from both sides.
  // The map that follows shows that decoding resumes at the outer level after the skipped groups.
  EXPECT_TRUE(decode_map(nested_groups(100) + valid_map()).ok());
}

class MapFileTest : public ScratchDirTest {
 protected:
  MapFileTest() : ScratchDirTest("velim_map_") {}

  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // before the path is returned. Writing to the same name again replaces the old contents.
  std::string write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  // Encodes a text-format message with protoc against the given schema.
  std::string protoc_encode(const std::string& proto, const std::string& type, const std::string& text) {
    // protoc looks for the schema relative to its -I directory, so the path is split into its
    // folder and its file name.
    const fs::path proto_path(proto);
    const std::string in = write("in.txt", text);
    const std::string out = (dir_ / "out.bin").string();
    // With --encode, protoc reads text from standard input and writes the binary message to
    // standard output, so the shell redirects both to files.
    const std::string command = std::string(VELIM_PROTOC) + " -I" + proto_path.parent_path().string() +
                                " --encode=" + type + " " + proto_path.filename().string() + " < " + in + " > " + out;
    // ASSERT cannot be used in a function that returns a value. After a failure this carries on,
    // so the caller checks that the result is not empty.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
};

TEST_F(MapFileTest, ReadErrorsCarryTheSystemMessage) {
  const MapLoadResult missing = load_map((dir_ / "missing.map").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->kind, MapErrorKind::READ);
  EXPECT_EQ(missing.error->message, "No such file or directory");

  // On Linux a directory can be opened for reading and fails only when it is read, so this takes a
  // different route from the missing file.
  const MapLoadResult directory = load_map(dir_.string());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error->kind, MapErrorKind::READ);
  EXPECT_EQ(directory.error->message, "Is a directory");
}

TEST_F(MapFileTest, MapsWrittenByProtocLoadPackedUnpackedAndWithUnknownFields) {
  // Width and height disagree with the rows on purpose. The second core gives no team and an empty
  // position, so the defaults apply: team A at (0, 0).
  const std::string text = R"(
    width: 9 height: 1
    rows { tiles: [EMPTY, WALL, ORE_TITANIUM, EMPTY] }
    rows { tiles: [EMPTY, EMPTY, EMPTY, EMPTY] }
    rows { tiles: [WALL, EMPTY, EMPTY, ORE_TITANIUM, WALL] }
    cores { id: 5 team: B position { x: 2 y: 1 } }
    cores { id: 5 position { } }
  )";
  const std::string packed =
      protoc_encode(std::string(VELIM_SOURCE_DIR) + "/src/formats/velim.proto", "velim.schema.Map", text);
  // Describes the same board with tiles and team as numbers and with unknown fields of many wire
  // types in between. The third row's two lists join up: [1, 0] and [0, 2, 1] give WALL, EMPTY,
  // EMPTY, ORE_TITANIUM, WALL.
  const std::string extras_text = R"(
    width: 9 height: 1
    Extra { a: -1 Nested { b: 7 c: "x" } }
    rows { tiles: [0, 1, 2, 0] extra_string: "note" extra_fixed32: 3 }
    extra_double: 2.5
    rows { tiles: [0, 0, 0, 0] }
    extra_packed: [1, -2, 300]
    rows { extra_fixed32: 1 tiles: [1, 0] tiles: [0, 2, 1] }
    cores { id: 5 team: 1 extra_varint: -99
            position { x: 2 extra_fixed64: 12 ExtraGroup { inner: 4 } y: 1 } extra_bytes: "zz" }
    extra_float: 1.5
    cores { id: 5 position { } }
  )";
  const std::string unpacked = protoc_encode(
      std::string(VELIM_SOURCE_DIR) + "/tests/formats/testdata/map_with_extras.proto", "velim.test.Map", extras_text);
  ASSERT_FALSE(packed.empty());
  ASSERT_FALSE(unpacked.empty());
  // If the two encodings were equal, the loop below would test the same input twice.
  ASSERT_NE(packed, unpacked);

  const std::vector<std::vector<E>> rows = {{E::EMPTY, E::WALL, E::ORE_TITANIUM, E::EMPTY},
                                            {E::EMPTY, E::EMPTY, E::EMPTY, E::EMPTY},
                                            {E::WALL, E::EMPTY, E::EMPTY, E::ORE_TITANIUM, E::WALL}};
  const std::vector<MapCore> cores = {{{2, 1}, Team::B}, {{0, 0}, Team::A}};
  for (const std::string& bytes : {packed, unpacked}) {
    const MapLoadResult result = load_map(write("board.map", bytes));
    ASSERT_TRUE(result.ok()) << result.error->message;
    EXPECT_EQ(result.map.rows, rows);
    EXPECT_EQ(result.map.cores, cores);
  }
}

// Random bytes and damaged copies of a valid map: every input must come back
// as a map or an error, never a crash, a hang or an unbounded allocation (run
// this under AddressSanitizer to see the last two).
TEST(MapLoaderFuzz, RandomAndMutatedInputsFailCleanly) {
  // A fixed seed makes every run produce the same inputs, so a failure can be repeated.
  std::mt19937_64 rng(20261218);
  // The additions to the valid map let the mutations also hit the skipping of unknown fields and
  // groups, and a negative number.
  const std::string seed = valid_map() + field_bytes(9, "xyz") + nested_groups(3) + field_int32(1, -4);
  // VELIM_FUZZ_ITERATIONS runs a longer loop by hand (e.g. under ASan).
  const char* env = std::getenv("VELIM_FUZZ_ITERATIONS");
  // A value that is not a number becomes 0 here. The loop then does not run, `loaded` stays 0 and
  // the last check fails.
  const long iterations = env ? std::atol(env) : 200000;
  int loaded = 0;
  for (long i = 0; i < iterations; ++i) {
    std::string bytes;
    // The four kinds of damage take turns, 50000 inputs each by default.
    switch (i % 4) {
      case 0: {  // random bytes
        bytes.resize(rng() % 40);
        for (char& b : bytes) b = static_cast<char>(rng());
        break;
      }
      case 1: {  // flipped bits
        bytes = seed;
        // Flips one to three bits. The same bit can be drawn twice, which undoes the change, so
        // some inputs stay intact.
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n)
          bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      }
      case 2: {  // overwritten with a large varint byte run
        bytes = seed;
        const size_t at = rng() % bytes.size();
        // The limit is drawn again on each pass, so the run is one to six bytes long, or shorter
        // where the input ends.
        for (size_t k = at; k < std::min(bytes.size(), at + 1 + rng() % 6); ++k) bytes[k] = '\xff';
        break;
      }
      default: {  // truncated, or a random slice spliced in
        // Keeps a prefix that is at least one byte short. The slice added below may be empty,
        // which leaves a plain truncation, and the + 1 lets it reach the end of the seed.
        bytes = seed.substr(0, rng() % seed.size());
        const size_t from = rng() % seed.size();
        bytes += seed.substr(from, rng() % (seed.size() - from + 1));
        break;
      }
    }
    const MapLoadResult result = decode_map(bytes);
    if (result.ok()) {
      ++loaded;
      // A map needs a core for each team, so a loaded one cannot be without cores.
      ASSERT_FALSE(result.map.cores.empty());
      // The first row sets the width. Longer rows are allowed and shorter ones must have been
      // refused.
      for (const auto& row : result.map.rows) ASSERT_GE(row.size(), result.map.rows.front().size());
    } else {
      ASSERT_FALSE(result.error->message.empty());
      // The error text has to stay on one line, whatever bytes caused it.
      ASSERT_EQ(result.error->message.find('\n'), std::string::npos);
    }
  }
  EXPECT_GT(loaded, 0);  // the mutations also reach the checks after decoding
}

}  // namespace
}  // namespace velim::formats
