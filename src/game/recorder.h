// The replay recorder: the starting board and, per round, the events that
// changed the game in the order they happened. Game operations append; the
// turn loop opens a turn per round; the replay writer reads it all once at the
// end. Nothing here reads the game state or touches the disk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "game/entity_kind.h"
#include "game_map/geometry.h"
#include "game_map/loaded_map.h"

namespace velim::game {

using game_map::Direction;
using game_map::Environment;
using game_map::LoadedMap;
using game_map::MapCore;
using game_map::Pos;

// The replay keeps, of an entity, its common fields and the kind-specific
// fields the viewer draws; fields a kind does not have are ignored for it.
struct EntitySnapshot {
  uint32_t id = 0;
  EntityKind kind = EntityKind::BUILDER_BOT;
  Team team = Team::A;
  Direction direction = Direction::CENTRE;  // conveyor, splitter, gunner, sentinel
  bool holds_resource = false;              // conveyor, splitter
  Pos position{};                           // a core's anchor (north-west) tile
  int32_t hp = 0;
  int32_t max_hp = 0;
  int32_t action_cooldown = 0;  // builder bot, core
  int32_t move_cooldown = 0;    // builder bot
  int32_t timer = 0;            // harvester
};

struct UnitMoved {
  uint32_t id = 0;
  Pos position{};
};

struct EntityRemoved {
  uint32_t id = 0;
};

struct Transfer {
  Pos from{};
  Pos to{};
  uint32_t resource_id = 0;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// Every transfer of one round's distribution, in the order made.
struct ResourceTransfers {
  std::vector<Transfer> transfers{};
};

struct HpChanged {
  uint32_t id = 0;
  int32_t delta = 0;  // positive for healing, negative for damage
};

// A copy of one team's whole state at the end of a round.
struct TeamRecord {
  std::array<uint32_t, 16> committed_store{};  // the slots bots read
  std::array<uint32_t, 16> pending_store{};    // the slots bots write
  int32_t titanium = 0;
  int32_t titanium_collected = 0;
  int32_t ammo = 0;
  int32_t last_convert_round = -1;
  int32_t scale = 1000;  // thousandths
  friend bool operator==(const TeamRecord&, const TeamRecord&) = default;
};

// Both team records (index = team code) live out of line: they are ten times
// the size of any other payload and there is one RoundStats per round, so
// inlining them would bloat every event record of the match.
struct RoundStats {
  std::unique_ptr<const std::array<TeamRecord, kTeamNb>> teams;

  RoundStats(const TeamRecord& team_a, const TeamRecord& team_b)
      : teams(
            std::make_unique<const std::array<TeamRecord, kTeamNb>>(std::array<TeamRecord, kTeamNb>{team_a, team_b})) {}
};

struct ActionCooldownSet {
  uint32_t id = 0;
  int32_t value = 0;
};

struct MoveCooldownSet {
  uint32_t id = 0;
  int32_t value = 0;
};

struct UnitLog {
  uint32_t id = 0;
  std::string text{};  // UTF-8; empty when the bot's output could not be read back
  bool interrupted = false;
  uint32_t value = 0;  // always 0 in this engine
};

struct IndicatorLine {
  uint32_t id = 0;  // the unit whose turn drew it
  Pos from{};
  Pos to{};
  int32_t red = 0;
  int32_t green = 0;
  int32_t blue = 0;
};

struct IndicatorDot {
  uint32_t id = 0;
  Pos position{};
  int32_t red = 0;
  int32_t green = 0;
  int32_t blue = 0;
};

struct UnitFired {
  uint32_t id = 0;
  Pos target{};
};

struct UnitHealed {
  uint32_t id = 0;
  Pos target{};
};

struct BuildingBuilt {
  uint32_t builder_id = 0;
  Pos position{};
};

struct TurretFired {
  Pos from{};  // the turret's tile
  Pos to{};    // the target tile
};

struct AmmoConverted {
  Team team = Team::A;
  int32_t amount = 0;
};

// The event kinds; the number is the kind byte of the tagged record and the
// index of the payload in Event, so the two cannot drift apart.
enum class EventKind : uint8_t {
  ENTITY_SNAPSHOT = 0,
  UNIT_MOVED = 1,
  ENTITY_REMOVED = 2,
  RESOURCE_TRANSFERS = 3,
  HP_CHANGED = 4,
  ROUND_STATS = 5,
  ACTION_COOLDOWN_SET = 6,
  MOVE_COOLDOWN_SET = 7,
  UNIT_LOG = 8,
  INDICATOR_LINE = 9,
  INDICATOR_DOT = 10,
  UNIT_FIRED = 11,
  UNIT_HEALED = 12,
  BUILDING_BUILT = 13,
  TURRET_FIRED = 14,
  AMMO_CONVERTED = 15,
};
inline constexpr int kEventKindNb = 16;

// A fixed-size tagged record (the tag is the variant index, one byte). The
// text of UnitLog, the list of ResourceTransfers and the team records are
// owned through handles, so moving an event never copies them.
using Event = std::variant<EntitySnapshot, UnitMoved, EntityRemoved, ResourceTransfers, HpChanged, RoundStats,
                           ActionCooldownSet, MoveCooldownSet, UnitLog, IndicatorLine, IndicatorDot, UnitFired,
                           UnitHealed, BuildingBuilt, TurretFired, AmmoConverted>;
static_assert(std::variant_size_v<Event> == kEventKindNb);
static_assert(sizeof(Event) <= 56, "events are kept compact: large payloads go behind a handle");

inline EventKind kind_of(const Event& event) { return static_cast<EventKind>(event.index()); }

using Turn = std::vector<Event>;

// One per match, owned by the game state. Not copyable: it is the only record
// of the match's history and is handed to the writer by reference.
class Recorder {
 public:
  // Copies the board as loaded; the game keeps its own copy of the map.
  explicit Recorder(const LoadedMap& map);
  Recorder(std::vector<std::vector<Environment>> tile_rows, std::vector<MapCore> cores);

  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  Recorder(Recorder&&) = default;
  Recorder& operator=(Recorder&&) = default;

  // Opens the turn of the next round; turn i is round i, counted from 0.
  void new_turn();

  // Adds the event at the end of the current turn, taking ownership of it.
  // Amortised O(1). Throws InternalError "append called before new_turn" if
  // no turn has been opened yet.
  void append(Event event);

  const std::vector<std::vector<Environment>>& tile_rows() const { return tile_rows_; }
  const std::vector<MapCore>& cores() const { return cores_; }
  const std::vector<Turn>& turns() const { return turns_; }

 private:
  std::vector<std::vector<Environment>> tile_rows_;
  std::vector<MapCore> cores_;
  std::vector<Turn> turns_;
};

}  // namespace velim::game
