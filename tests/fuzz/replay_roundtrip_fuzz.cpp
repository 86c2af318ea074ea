// Fuzz target of the replay writer: the input bytes describe a recorder's
// contents (a board, cores, turns of events of every kind with any values,
// an outcome); the target records them, encodes the replay file exactly as
// write_replay does, reads it back with libprotobuf (an independent decoder) and checks that every
// value arrived where the replay format puts it. It also checks that the file
// is in canonical form: libprotobuf, re-encoding what it read, must produce
// the same bytes (ascending field order, packed tiles and store, exact
// lengths, optional fields present exactly when set).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "formats/replay_writer.h"
#include "formats/velim.pb.h"
#include "game/recorder.h"

namespace {

namespace f = velim::formats;
namespace g = velim::game;
namespace s = velim::schema;
using velim::game_map::Direction;
using velim::game_map::Pos;

// Aborting raises SIGABRT, which is how the process running this target learns of a failure;
// returning or exiting normally would let a wrong replay pass.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "replay round-trip fuzz: %s\n", what);
  std::abort();
}

// An ordinary function, not the assert macro, so the checks still run in builds that define
// NDEBUG. Callers chain conditions with && and put presence tests first, and the message names the
// whole group, not the single value that differed.
void check(bool ok, const char* what) {
  if (!ok) fault(what);
}

// Reads values off the input; past its end every value is 0.
class Reader {
 public:
  // Keeps only a pointer, so the input buffer must outlive the reader; both last for one call of
  // the target.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // At the end pos_ stays at size_, so reading never fails and every input, even an empty one,
  // describes a complete recorder.
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    // The first byte read ends up highest: 00 00 01 02 gives 258. If only a byte 01 is left, the
    // missing ones count as zeros and the result is 0x01000000.
    for (int i = 0; i < 4; ++i) v = v << 8 | u8();
    return v;
  }
  // Mostly small values, sometimes any 32-bit value: small ones exercise the
  // short varints and the zero defaults, large ones the ten-byte negatives.
  int32_t i32() {
    const uint8_t mode = u8();
    // Modes 0 to 159 give -4 to 11, for example 4 gives 0 and 31 gives 11. An exhausted input
    // reads mode 0 and therefore yields -4 here. Modes from 160 up take four more bytes.
    if (mode < 160) return static_cast<int32_t>(mode % 16) - 4;
    return static_cast<int32_t>(u32());
  }
  // Small negatives wrap to large ids, so -4 becomes 4294967292. The checks cast back to int32_t
  // before comparing with the file.
  uint32_t id() { return static_cast<uint32_t>(i32()); }
  // Braces evaluate their elements left to right, so the first coordinate always takes the earlier
  // bytes. Parentheses would leave the order of the two reads to the compiler, and a saved input
  // could then mean different things in different builds.
  Pos pos() { return Pos{i32(), i32()}; }
  // Nine values, 0 to 8; file_direction treats 8 as a case of its own.
  Direction direction() { return static_cast<Direction>(u8() % 9); }
  // Valid UTF-8 of up to `limit` code points, from ASCII to the astral planes
  // (bot output is a Python str, so the engine never records anything else).
  std::string text(size_t limit) {
    std::string out;
    // The count comes from one byte, so a limit above 255 could not be reached. It counts code
    // points: text(24) can return up to 96 bytes.
    const size_t n = u8() % (limit + 1);
    for (size_t i = 0; i < n; ++i) {
      uint32_t cp;
      // Each case covers the code points of one encoded length, from one to four bytes, so all
      // four branches of the encoder below are reached.
      switch (u8() % 4) {
        case 0:
          // Code point 0 is included, so the text may hold NUL bytes in the middle; code that
          // handled it as a C string would lose the rest.
          cp = u8() % 0x80;
          break;
        case 1:
          cp = 0x80 + u32() % (0x800 - 0x80);
          break;
        case 2:
          cp = 0x800 + u32() % (0x10000 - 0x800);
          // 0xd800 to 0xdfff are surrogates, which have no valid UTF-8 form, so they are replaced
          // by U+FFFD.
          if (cp >= 0xd800 && cp < 0xe000) cp = 0xfffd;
          break;
        default:
          cp = 0x10000 + u32() % (0x110000 - 0x10000);
          break;
      }
      if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else if (cp < 0x800) {
        // The lead byte carries the top bits and each following byte six more. Shifts bind tighter
        // than & and |, so no parentheses are needed around them. U+00E9 gives 0xc0 | 3 = C3, then
        // 0x80 | 0x29 = A9.
        out += static_cast<char>(0xc0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3f));
      } else if (cp < 0x10000) {
        // For example U+20AC becomes E2 82 AC: 2 from the top bits, then 0x02 and 0x2c from the
        // two groups of six.
        out += static_cast<char>(0xe0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
      } else {
        out += static_cast<char>(0xf0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
      }
    }
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

g::TeamRecord team_record(Reader& in) {
  g::TeamRecord t;
  // A selector byte below 128 leaves the slot at 0 and reads nothing more, so the stores mix zeros
  // with full 32-bit values.
  for (auto& slot : t.committed_store) slot = in.u8() < 128 ? 0 : in.u32();
  // Filled with values independent of committed_store, although check_team compares only the
  // latter. An encoder that wrote the pending store instead would fail as soon as the two differ.
  for (auto& slot : t.pending_store) slot = in.u8() < 128 ? 0 : in.u32();
  t.titanium = in.i32();
  t.titanium_collected = in.i32();
  t.ammo = in.i32();
  t.last_convert_round = in.i32();
  t.scale = in.i32();
  return t;
}

g::Event event(Reader& in) {
  // The case numbers only choose what to build; check_event dispatches on kind_of instead. An
  // index of 15 or more lands in the default case, so a new kind needs its own case here to be
  // generated.
  switch (in.u8() % g::kEventKindNb) {
    case 0: {
      g::EntitySnapshot e;
      // Every field is filled whatever the kind, including those the kind does not use;
      // check_entity compares the common fields and then those belonging to the kind.
      e.id = in.id();
      e.kind = static_cast<g::EntityKind>(in.u8() % g::kEntityKindNb);
      e.team = static_cast<g::Team>(in.u8() % 2);
      e.direction = in.direction();
      e.holds_resource = in.u8() & 1;
      e.position = in.pos();
      e.hp = in.i32();
      e.max_hp = in.i32();
      e.action_cooldown = in.i32();
      e.move_cooldown = in.i32();
      e.timer = in.i32();
      return e;
    }
    case 1:
      return g::UnitMoved{in.id(), in.pos()};
    case 2:
      return g::EntityRemoved{in.id()};
    case 3: {
      g::ResourceTransfers t;
      for (size_t n = in.u8() % 5; n > 0; --n) t.transfers.push_back(g::Transfer{in.pos(), in.pos(), in.id()});
      return t;
    }
    case 4:
      return g::HpChanged{in.id(), in.i32()};
    case 5: {
      // The first record is read into a local because function arguments have no fixed evaluation
      // order. With two calls in the argument list, the teams could swap their bytes between
      // compilers.
      g::TeamRecord a = team_record(in);
      return g::RoundStats(a, team_record(in));
    }
    case 6:
      return g::ActionCooldownSet{in.id(), in.i32()};
    case 7:
      return g::MoveCooldownSet{in.id(), in.i32()};
    case 8: {
      g::UnitLog log;
      log.id = in.id();
      log.text = in.text(24);
      log.interrupted = in.u8() & 1;
      return log;
    }
    case 9:
      return g::IndicatorLine{in.id(), in.pos(), in.pos(), in.i32(), in.i32(), in.i32()};
    case 10:
      return g::IndicatorDot{in.id(), in.pos(), in.i32(), in.i32(), in.i32()};
    case 11:
      return g::UnitFired{in.id(), in.pos()};
    case 12:
      return g::UnitHealed{in.id(), in.pos()};
    case 13:
      return g::BuildingBuilt{in.id(), in.pos()};
    case 14:
      return g::TurretFired{in.pos(), in.pos()};
    default:
      return g::AmmoConverted{static_cast<g::Team>(in.u8() % 2), in.i32()};
  }
}

// ---- what the file must say about each recorded value ----------------------

int file_direction(Direction d) {
  // Directions 0 to 7 are stored as 1 to 8, and 8 is stored as 0.
  const int code = static_cast<int>(d);
  return code == 8 ? 0 : code + 1;
}

void same_pos(const s::Pos& file, Pos p, const char* what) { check(file.x() == p.x && file.y() == p.y, what); }

void check_entity(const s::Entity& e, const g::EntitySnapshot& r) {
  // has_position() matters because libprotobuf returns a default message for an absent one.
  // Without it, a missing position would pass as (0, 0). The other has_ tests on submessages in
  // these checks serve the same purpose.
  check(e.id() == static_cast<int32_t>(r.id) && e.team() == static_cast<int>(r.team) && e.hp() == r.hp &&
            e.max_hp() == r.max_hp && e.has_position(),
        "entity fields");
  same_pos(e.position(), r.position, "entity position");
  switch (r.kind) {
    case g::EntityKind::BUILDER_BOT:
      check(e.has_builder_bot() && e.builder_bot().action_cooldown() == r.action_cooldown &&
                e.builder_bot().move_cooldown() == r.move_cooldown,
            "builder bot state");
      break;
    case g::EntityKind::CONVEYOR:
      check(e.has_conveyor() && e.conveyor().direction() == file_direction(r.direction) &&
                e.conveyor().holds_resource() == (r.holds_resource ? 1 : 0),
            "conveyor state");
      break;
    case g::EntityKind::SPLITTER:
      check(e.has_splitter() && e.splitter().direction() == file_direction(r.direction) &&
                e.splitter().holds_resource() == (r.holds_resource ? 1 : 0),
            "splitter state");
      break;
    case g::EntityKind::HARVESTER:
      // The flag must be 1 for every harvester; it does not come from the snapshot.
      check(e.has_harvester() && e.harvester().timer() == r.timer && e.harvester().flag() == 1, "harvester state");
      break;
    case g::EntityKind::BARRIER:
      check(e.has_barrier(), "barrier state");
      break;
    case g::EntityKind::CORE:
      check(e.has_core() && e.core().action_cooldown() == r.action_cooldown, "core state");
      break;
    case g::EntityKind::GUNNER:
      check(e.has_gunner() && e.gunner().direction() == file_direction(r.direction) && e.gunner().unused_2() == 0 &&
                e.gunner().unused_3() == 0,
            "gunner state");
      break;
    case g::EntityKind::SENTINEL:
      check(e.has_sentinel() && e.sentinel().direction() == file_direction(r.direction), "sentinel state");
      break;
    case g::EntityKind::LAUNCHER:
      check(e.has_launcher(), "launcher state");
      break;
  }
}

void check_team(const s::TeamStats& t, const g::TeamRecord& r) {
  // The collected titanium appears in two fields of the file, and both must equal the one recorded
  // value. The store size is settled here, before the loop below indexes 16 entries.
  check(t.titanium() == r.titanium && t.titanium_collected() == r.titanium_collected &&
            t.titanium_collected_copy() == r.titanium_collected && t.ammo() == r.ammo && t.store_size() == 16,
        "team stats");
  for (int i = 0; i < 16; ++i) check(t.store(i) == r.committed_store[static_cast<size_t>(i)], "team store");
}

void check_event(const s::Event& e, const g::Event& recorded) {
  // The file holds ids as signed numbers, so the recorded unsigned id is converted first:
  // 4294967292 is expected as -4.
  const auto id = [](uint32_t v) { return static_cast<int32_t>(v); };
  // The kind selects which alternative std::get takes; if the two disagreed it would throw, and
  // the run would end there instead of comparing the wrong type.
  switch (g::kind_of(recorded)) {
    case g::EventKind::ENTITY_SNAPSHOT:
      check(e.has_entity_snapshot() && e.entity_snapshot().has_entity(), "EntitySnapshot");
      check_entity(e.entity_snapshot().entity(), std::get<g::EntitySnapshot>(recorded));
      break;
    case g::EventKind::UNIT_MOVED: {
      const auto& r = std::get<g::UnitMoved>(recorded);
      check(e.has_unit_moved() && e.unit_moved().id() == id(r.id) && e.unit_moved().has_position(), "UnitMoved");
      same_pos(e.unit_moved().position(), r.position, "UnitMoved position");
      break;
    }
    case g::EventKind::ENTITY_REMOVED:
      check(e.has_entity_removed() && e.entity_removed().id() == id(std::get<g::EntityRemoved>(recorded).id),
            "EntityRemoved");
      break;
    case g::EventKind::RESOURCE_TRANSFERS: {
      const auto& r = std::get<g::ResourceTransfers>(recorded).transfers;
      // The counts must match before the loop, since it indexes the file's list by the recorded
      // size.
      check(e.has_resource_transfers() && e.resource_transfers().transfers_size() == static_cast<int>(r.size()),
            "ResourceTransfers");
      for (size_t i = 0; i < r.size(); ++i) {
        const auto& t = e.resource_transfers().transfers(static_cast<int>(i));
        // resource_id is tested for presence as well as value, so it must be written even when it
        // is 0.
        check(t.has_from() && t.has_to() && t.has_resource_id() && t.resource_id() == id(r[i].resource_id), "Transfer");
        same_pos(t.from(), r[i].from, "Transfer from");
        same_pos(t.to(), r[i].to, "Transfer to");
      }
      break;
    }
    case g::EventKind::HP_CHANGED: {
      const auto& r = std::get<g::HpChanged>(recorded);
      check(e.has_hp_changed() && e.hp_changed().id() == id(r.id) && e.hp_changed().delta() == r.delta, "HpChanged");
      break;
    }
    case g::EventKind::ROUND_STATS: {
      const auto& r = *std::get<g::RoundStats>(recorded).teams;
      check(e.has_round_stats() && e.round_stats().has_teams() && e.round_stats().teams().has_team_a() &&
                e.round_stats().teams().has_team_b(),
            "RoundStats");
      // Order matters: the first recorded team must arrive as team_a and the second as team_b.
      check_team(e.round_stats().teams().team_a(), r[0]);
      check_team(e.round_stats().teams().team_b(), r[1]);
      break;
    }
    case g::EventKind::ACTION_COOLDOWN_SET: {
      const auto& r = std::get<g::ActionCooldownSet>(recorded);
      check(e.has_action_cooldown_set() && e.action_cooldown_set().id() == id(r.id) &&
                e.action_cooldown_set().value() == r.value,
            "ActionCooldownSet");
      break;
    }
    case g::EventKind::MOVE_COOLDOWN_SET: {
      const auto& r = std::get<g::MoveCooldownSet>(recorded);
      check(e.has_move_cooldown_set() && e.move_cooldown_set().id() == id(r.id) &&
                e.move_cooldown_set().value() == r.value,
            "MoveCooldownSet");
      break;
    }
    case g::EventKind::UNIT_LOG: {
      const auto& r = std::get<g::UnitLog>(recorded);
      // value has no recorded counterpart and must read as 0.
      check(e.has_unit_log() && e.unit_log().id() == id(r.id) && e.unit_log().text() == r.text &&
                e.unit_log().value() == 0 && e.unit_log().interrupted() == r.interrupted,
            "UnitLog");
      break;
    }
    case g::EventKind::INDICATOR_LINE: {
      const auto& r = std::get<g::IndicatorLine>(recorded);
      const auto& l = e.indicator_line();
      check(e.has_indicator_line() && l.id() == id(r.id) && l.red() == r.red && l.green() == r.green &&
                l.blue() == r.blue && l.has_from() && l.has_to(),
            "IndicatorLine");
      same_pos(l.from(), r.from, "IndicatorLine from");
      same_pos(l.to(), r.to, "IndicatorLine to");
      break;
    }
    case g::EventKind::INDICATOR_DOT: {
      const auto& r = std::get<g::IndicatorDot>(recorded);
      const auto& d = e.indicator_dot();
      check(e.has_indicator_dot() && d.id() == id(r.id) && d.red() == r.red && d.green() == r.green &&
                d.blue() == r.blue && d.has_position(),
            "IndicatorDot");
      same_pos(d.position(), r.position, "IndicatorDot position");
      break;
    }
    case g::EventKind::UNIT_FIRED: {
      const auto& r = std::get<g::UnitFired>(recorded);
      check(e.has_unit_fired() && e.unit_fired().id() == id(r.id) && e.unit_fired().has_target(), "UnitFired");
      same_pos(e.unit_fired().target(), r.target, "UnitFired target");
      break;
    }
    case g::EventKind::UNIT_HEALED: {
      const auto& r = std::get<g::UnitHealed>(recorded);
      check(e.has_unit_healed() && e.unit_healed().id() == id(r.id) && e.unit_healed().has_target(), "UnitHealed");
      same_pos(e.unit_healed().target(), r.target, "UnitHealed target");
      break;
    }
    case g::EventKind::BUILDING_BUILT: {
      const auto& r = std::get<g::BuildingBuilt>(recorded);
      check(e.has_building_built() && e.building_built().builder_id() == id(r.builder_id) &&
                e.building_built().has_position(),
            "BuildingBuilt");
      same_pos(e.building_built().position(), r.position, "BuildingBuilt position");
      break;
    }
    case g::EventKind::TURRET_FIRED: {
      const auto& r = std::get<g::TurretFired>(recorded);
      check(e.has_turret_fired() && e.turret_fired().has_from() && e.turret_fired().has_to(), "TurretFired");
      same_pos(e.turret_fired().from(), r.from, "TurretFired from");
      same_pos(e.turret_fired().to(), r.to, "TurretFired to");
      break;
    }
    case g::EventKind::AMMO_CONVERTED: {
      const auto& r = std::get<g::AmmoConverted>(recorded);
      check(e.has_ammo_converted() && e.ammo_converted().team() == static_cast<int>(r.team) &&
                e.ammo_converted().amount() == r.amount,
            "AmmoConverted");
      break;
    }
  }
}

}  // namespace

// The order of reads below is the input format. Adding, removing or moving one shifts the meaning
// of every later byte, so saved inputs would then describe other recorders.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  std::vector<std::vector<g::Environment>> rows(in.u8() % 6);
  // One width serves all rows, so the board is rectangular. It is read even when there are no
  // rows, and the file must then give width 0.
  const size_t width = in.u8() % 6;
  for (auto& row : rows) {
    for (size_t x = 0; x < width; ++x) row.push_back(static_cast<g::Environment>(in.u8() % 3));
  }
  std::vector<g::MapCore> cores(in.u8() % 4);
  for (auto& core : cores) core = g::MapCore{in.pos(), static_cast<g::Team>(in.u8() % 2)};
  // rows and cores are used again below as the expected map, so they must keep their contents
  // after this call.
  g::Recorder recorder(rows, cores);
  const size_t turns = in.u8() % 6;
  for (size_t t = 0; t < turns; ++t) {
    // Opens the turn that the following events are appended to. Both a replay without turns and a
    // turn without events can occur.
    recorder.new_turn();
    for (size_t n = in.u8() % 10; n > 0; --n) recorder.append(event(in));
  }
  // 0 and 1 name a team, 2 means no winner.
  const uint8_t winner_code = in.u8() % 3;
  std::optional<std::string> resign_message;
  // A set bit followed by a zero length gives a message that is present but empty, which the file
  // must keep distinct from no message.
  if (in.u8() & 1) resign_message = in.text(40);
  const std::string win_condition = in.text(16);

  std::optional<g::Team> winner;
  if (winner_code < 2) winner = static_cast<g::Team>(winner_code);
  const std::string bytes = f::encode_replay(recorder, winner, resign_message, win_condition);

  s::Replay replay;
  check(replay.ParseFromString(bytes), "libprotobuf cannot read the replay");
  // libprotobuf keeps unknown fields and writes them back, so this comparison alone does not prove
  // that field numbers are right; the value checks below do that.
  check(replay.SerializeAsString() == bytes, "the replay is not in canonical form");

  // Taking the reference before has_map() is tested is fine, as an absent map reads as an empty
  // default message.
  const s::Map& map = replay.map();
  check(replay.has_map() && map.width() == static_cast<int>(rows.empty() ? 0 : rows[0].size()) &&
            map.height() == static_cast<int>(rows.size()) && map.rows_size() == static_cast<int>(rows.size()),
        "map size");
  for (size_t y = 0; y < rows.size(); ++y) {
    const auto& tiles = map.rows(static_cast<int>(y)).tiles();
    check(tiles.size() == static_cast<int>(rows[y].size()), "map row length");
    for (size_t x = 0; x < rows[y].size(); ++x)
      check(tiles[static_cast<int>(x)] == static_cast<int>(rows[y][x]), "map tile");
  }
  check(map.cores_size() == static_cast<int>(cores.size()), "core count");
  for (size_t i = 0; i < cores.size(); ++i) {
    const auto& core = map.cores(static_cast<int>(i));
    // Core ids in the file count from 1 in list order, so cores[0] must have id 1.
    check(core.id() == static_cast<int>(i + 1) && core.team() == static_cast<int>(cores[i].team) && core.has_position(),
          "core");
    same_pos(core.position(), cores[i].position, "core position");
  }
  check(replay.turns_size() == static_cast<int>(recorder.turns().size()), "turn count");
  // The expected events come from the recorder itself, so this loop tests their encoding and not
  // how append stored them.
  for (size_t t = 0; t < recorder.turns().size(); ++t) {
    const auto& recorded = recorder.turns()[t];
    const auto& turn = replay.turns(static_cast<int>(t));
    check(turn.events_size() == static_cast<int>(recorded.size()), "event count");
    for (size_t i = 0; i < recorded.size(); ++i) check_event(turn.events(static_cast<int>(i)), recorded[i]);
  }
  // Presence must match in both directions; the value is compared only when there is a winner.
  check(replay.has_winner() == (winner_code != 2) && (winner_code == 2 || replay.winner() == winner_code), "winner");
  check(replay.has_resign_message() == resign_message.has_value() &&
            (!resign_message || replay.resign_message() == *resign_message),
        "resign message");
  // Unlike the resign message, the win condition must be present even when it is empty.
  check(replay.has_win_condition() && replay.win_condition() == win_condition, "win condition");
  return 0;
}
