/*
 * Serialises a recorded game to protobuf wire format by hand and puts the result on disk.
 * write_replay refuses a target that is not a regular file, has encode_replay build the whole
 * message in memory, writes that to a temporary sibling and renames it over the target.
 * encode_replay runs the replay template once to measure and once to write; the template emits the
 * board, then the turns with their events, then the outcome. The two runs share only the list of
 * sub-message sizes, so the recorder must not change between them.
 */
#include "formats/replay_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <system_error>
#include <type_traits>
#include <vector>

#include "formats/velim.pb.h"

namespace velim::formats {
namespace {

// The recorder's events and the codes they carry.
using namespace game;
// Every field number comes from the schema's generated code.
namespace schema = velim::schema;

// The encoder walks the replay twice with the same templates: a Counter sums
// the exact encoded size and notes the size of every sub-message, then a
// Writer fills a buffer of exactly that size, taking each sub-message's length
// from the notes. Each message's fields are listed once, in one template run
// with either sink, so the sizes and the bytes cannot disagree; both passes
// meet the sub-messages in the same order (parents before children), which is
// the order of the notes.

constexpr uint32_t kVarint = 0;
constexpr uint32_t kLengthDelimited = 2;

// Counts the seven-bit groups of v, at least one: 0 takes 1 byte, 127 takes 1, and 300 takes 2
// because 300 >> 7 leaves 2. It must agree with the loop in Writer::varint, since the buffer is
// sized from it.
constexpr size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// The measuring sink. It shares the notes vector with the nested counters it creates, while size
// covers only the message it stands for, its sub-messages included.
struct Counter {
  std::vector<uint32_t>* notes;  // one per sub-message, in pre-order
  size_t size = 0;
  void varint(uint64_t v) { size += varint_size(v); }
  void bytes(const void*, size_t length) { size += length; }
  template <class Body>
  void message(uint32_t field, Body&& body);
};

// The writing sink. It checks no bounds: it relies on a finished Counter pass over the same data
// for both the buffer size and the lengths. One Writer serves all nesting levels, so note and out
// simply move forward through the whole replay.
struct Writer {
  const uint32_t* note;  // the next sub-message's length
  uint8_t* out;
  void varint(uint64_t v) {
    // Low seven bits go first, and the high bit marks that more follow: 300 becomes 0xAC 0x02.
    while (v >= 0x80) {
      *out++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
  }
  void bytes(const void* data, size_t length) {
    // An empty string_view may hold a null pointer, which memcpy does not accept even for a length
    // of zero.
    if (length != 0) std::memcpy(out, data, length);
    out += length;
  }
  template <class Body>
  void message(uint32_t field, Body&& body);
};

template <class Sink>
void key(Sink& s, uint32_t field, uint32_t wire_type) {
  // A protobuf key keeps the wire type in its low three bits: field 3, length-delimited, gives 3
  // << 3 | 2 = 26. Field numbers from 16 up need a second key byte.
  s.varint((uint64_t{field} << 3) | wire_type);
}

// A set sub-message is written even when empty.
template <class Body>
void Counter::message(uint32_t field, Body&& body) {
  // The slot is kept as an index, not a pointer, because the children's push_back calls may move
  // the vector's storage. For a message P holding A and B, with C inside A, the notes end up in
  // the order P, A, C, B.
  const size_t slot = notes->size();
  notes->push_back(0);  // reserved before the children note theirs
  // A fresh counter that starts at zero, so inner.size is the body's length alone, which is what
  // the length prefix needs.
  Counter inner{notes};
  body(inner);
  (*notes)[slot] = static_cast<uint32_t>(inner.size);
  // The parent pays for the key, the length prefix and the body. An empty body still costs the key
  // and one length byte.
  key(*this, field, kLengthDelimited);
  varint(inner.size);
  size += inner.size;
}

template <class Body>
void Writer::message(uint32_t field, Body&& body) {
  key(*this, field, kLengthDelimited);
  // The note is consumed before the body runs, so that the first child finds its own length next.
  // Calling body first would give the children their parent's length.
  varint(*note++);
  body(*this);
}

// int32 is sign-extended, so negative values take ten bytes.
template <class Sink>
void optional_int32(Sink& s, uint32_t field, int32_t v) {
  key(s, field, kVarint);
  s.varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

template <class Sink>
void int32(Sink& s, uint32_t field, int32_t v) {
  // Zero is the default a reader assumes for an absent field, so it is left out. Use
  // optional_int32 where presence itself carries meaning.
  if (v != 0) optional_int32(s, field, v);
}

// Entity and resource ids are the game's unsigned 32-bit ids in an int32 field.
template <class Sink>
void id(Sink& s, uint32_t field, uint32_t v) {
  // The cast keeps all 32 bits. An id of 2^31 or more turns negative, so it is sign-extended to
  // ten bytes, and a reader gets the id back by casting to unsigned. Id 0 is omitted.
  int32(s, field, static_cast<int32_t>(v));
}

template <class Sink>
void uint32(Sink& s, uint32_t field, uint32_t v) {
  if (v == 0) return;
  key(s, field, kVarint);
  s.varint(v);
}

template <class Sink>
void boolean(Sink& s, uint32_t field, bool v) {
  if (!v) return;
  key(s, field, kVarint);
  s.varint(1);
}

template <class Sink>
void optional_string(Sink& s, uint32_t field, std::string_view text) {
  key(s, field, kLengthDelimited);
  s.varint(text.size());
  s.bytes(text.data(), text.size());
}

template <class Sink>
void string(Sink& s, uint32_t field, std::string_view text) {
  if (!text.empty()) optional_string(s, field, text);
}

// Packed: one key, the byte length, then the bare varints.
template <class Sink, class T>
void packed(Sink& s, uint32_t field, std::span<const T> values) {
  // Only an empty list is dropped. Zeros inside a list are written, because the position of each
  // value matters: {0, 1, 0} has byte length 3.
  if (values.empty()) return;
  size_t length = 0;
  for (const T v : values) length += varint_size(static_cast<uint64_t>(v));
  key(s, field, kLengthDelimited);
  s.varint(length);
  // The byte length has just been summed, so the counter adds it instead of walking the values a
  // second time.
  if constexpr (std::is_same_v<Sink, Counter>) {
    s.size += length;
  } else {
    for (const T v : values) s.varint(static_cast<uint64_t>(v));
  }
}

template <class Sink>
void pos(Sink& s, uint32_t field, Pos p) {
  // For x = 3, y = 0 the body holds only x. At (0, 0) the body is empty, but the message is still
  // written, so a position at the origin stays distinct from no position.
  s.message(field, [p](auto& m) {
    int32(m, schema::Pos::kXFieldNumber, p.x);
    int32(m, schema::Pos::kYFieldNumber, p.y);
  });
}

template <class Sink>
void team(Sink& s, uint32_t field, Team t) {
  int32(s, field, static_cast<int32_t>(t));
}

// The file numbers directions from CENTRE = 0, then NORTH = 1 clockwise;
// teams and terrain share the engine's codes.
static_assert(schema::CENTRE == 0 && schema::NORTH == 1 && schema::EAST == 3 && schema::NORTHWEST == 8);
// team() and board() write the engine's codes by a plain cast, so a renumbering on either side has
// to stop the build here.
static_assert(schema::A == static_cast<int>(Team::A) && schema::B == static_cast<int>(Team::B));
static_assert(schema::EMPTY == static_cast<int>(game_map::Environment::EMPTY) &&
              schema::WALL == static_cast<int>(game_map::Environment::WALL) &&
              schema::ORE_TITANIUM == static_cast<int>(game_map::Environment::ORE_TITANIUM));
// CENTRE is taken out first and the rest move up by one, so NORTH, 0 in the engine, becomes 1. As
// CENTRE becomes 0, int32 then leaves the direction field out altogether.
constexpr int32_t file_direction(Direction d) { return d == Direction::CENTRE ? 0 : static_cast<int32_t>(d) + 1; }

template <class Sink>
void direction(Sink& s, uint32_t field, Direction d) {
  int32(s, field, file_direction(d));
}

template <class Sink>
void entity(Sink& s, const EntitySnapshot& e) {
  using E = schema::Entity;
  // Writes into a message the caller has already opened. The common fields come first, then
  // exactly one state message, whose field number tells the reader the entity's kind.
  id(s, E::kIdFieldNumber, e.id);
  team(s, E::kTeamFieldNumber, e.team);
  pos(s, E::kPositionFieldNumber, e.position);
  int32(s, E::kHpFieldNumber, e.hp);
  int32(s, E::kMaxHpFieldNumber, e.max_hp);
  switch (e.kind) {
    case EntityKind::BUILDER_BOT:
      return s.message(E::kBuilderBotFieldNumber, [&](auto& m) {
        int32(m, schema::BuilderBotState::kActionCooldownFieldNumber, e.action_cooldown);
        int32(m, schema::BuilderBotState::kMoveCooldownFieldNumber, e.move_cooldown);
      });
    case EntityKind::CONVEYOR:
    case EntityKind::SPLITTER:
      // The two states share their numbers, so one body writes either.
      static_assert(int{schema::ConveyorState::kDirectionFieldNumber} ==
                        int{schema::SplitterState::kDirectionFieldNumber} &&
                    int{schema::ConveyorState::kHoldsResourceFieldNumber} ==
                        int{schema::SplitterState::kHoldsResourceFieldNumber});
      return s.message(e.kind == EntityKind::CONVEYOR ? E::kConveyorFieldNumber : E::kSplitterFieldNumber,
                       [&](auto& m) {
                         direction(m, schema::ConveyorState::kDirectionFieldNumber, e.direction);
                         int32(m, schema::ConveyorState::kHoldsResourceFieldNumber, e.holds_resource ? 1 : 0);
                       });
    case EntityKind::HARVESTER:
      return s.message(E::kHarvesterFieldNumber, [&](auto& m) {
        int32(m, schema::HarvesterState::kTimerFieldNumber, e.timer);
        int32(m, schema::HarvesterState::kFlagFieldNumber, 1);
      });
    case EntityKind::BARRIER:
      // No fields to store, yet the empty message must be written: its key is the only sign that
      // this entity is a barrier.
      return s.message(E::kBarrierFieldNumber, [](auto&) {});
    case EntityKind::CORE:
      return s.message(E::kCoreFieldNumber,
                       [&](auto& m) { int32(m, schema::CoreState::kActionCooldownFieldNumber, e.action_cooldown); });
    case EntityKind::GUNNER:
    case EntityKind::SENTINEL:
      static_assert(int{schema::GunnerState::kDirectionFieldNumber} ==
                    int{schema::SentinelState::kDirectionFieldNumber});
      return s.message(e.kind == EntityKind::GUNNER ? E::kGunnerFieldNumber : E::kSentinelFieldNumber,
                       [&](auto& m) { direction(m, schema::GunnerState::kDirectionFieldNumber, e.direction); });
    case EntityKind::LAUNCHER:
      return s.message(E::kLauncherFieldNumber, [](auto&) {});
  }
}

template <class Sink>
void team_stats(Sink& s, uint32_t field, const TeamRecord& t) {
  s.message(field, [&](auto& m) {
    using T = schema::TeamStats;
    int32(m, T::kTitaniumFieldNumber, t.titanium);
    int32(m, T::kTitaniumCollectedFieldNumber, t.titanium_collected);
    int32(m, T::kTitaniumCollectedCopyFieldNumber, t.titanium_collected);
    // The template arguments are spelled out because the element type cannot be deduced through
    // the conversion from committed_store to a span.
    packed<std::remove_reference_t<decltype(m)>, uint32_t>(m, T::kStoreFieldNumber, t.committed_store);
    int32(m, T::kAmmoFieldNumber, t.ammo);
  });
}

// The Event one-of: the recorder's kind decides the field number.
template <class Sink>
struct EventFields {
  using Ev = schema::Event;
  // The sink of the event message being filled. std::visit picks the overload by the event's type,
  // so an event type added to the variant does not compile until it has an overload here.
  Sink& s;
  void operator()(const EntitySnapshot& e) const {
    s.message(Ev::kEntitySnapshotFieldNumber, [&](auto& m) {
      // The entity sits one level deeper than the event's own message, hence the second nested
      // call before entity() runs.
      m.message(schema::EntitySnapshot::kEntityFieldNumber, [&](auto& body) { entity(body, e); });
    });
  }
  void operator()(const UnitMoved& e) const {
    s.message(Ev::kUnitMovedFieldNumber, [&](auto& m) {
      id(m, schema::UnitMoved::kIdFieldNumber, e.id);
      pos(m, schema::UnitMoved::kPositionFieldNumber, e.position);
    });
  }
  void operator()(const EntityRemoved& e) const {
    s.message(Ev::kEntityRemovedFieldNumber, [&](auto& m) { id(m, schema::EntityRemoved::kIdFieldNumber, e.id); });
  }
  void operator()(const ResourceTransfers& e) const {
    s.message(Ev::kResourceTransfersFieldNumber, [&](auto& m) {
      // Each transfer becomes its own entry of a repeated field, in recorded order. With no
      // transfers the event is still written, with an empty body.
      for (const Transfer& t : e.transfers) {
        m.message(schema::ResourceTransfers::kTransfersFieldNumber, [&](auto& body) {
          pos(body, schema::Transfer::kFromFieldNumber, t.from);
          pos(body, schema::Transfer::kToFieldNumber, t.to);
          // written even when 0
          optional_int32(body, schema::Transfer::kResourceIdFieldNumber, static_cast<int32_t>(t.resource_id));
        });
      }
    });
  }
  void operator()(const HpChanged& e) const {
    s.message(Ev::kHpChangedFieldNumber, [&](auto& m) {
      id(m, schema::HpChanged::kIdFieldNumber, e.id);
      int32(m, schema::HpChanged::kDeltaFieldNumber, e.delta);
    });
  }
  void operator()(const RoundStats& e) const {
    s.message(Ev::kRoundStatsFieldNumber, [&](auto& m) {
      m.message(schema::RoundStats::kTeamsFieldNumber, [&](auto& pair) {
        // The teams array is reached through a pointer that must still be valid during both
        // passes. Index 0 goes to the team A field and index 1 to team B.
        team_stats(pair, schema::TeamStatsPair::kTeamAFieldNumber, (*e.teams)[0]);
        team_stats(pair, schema::TeamStatsPair::kTeamBFieldNumber, (*e.teams)[1]);
      });
    });
  }
  void operator()(const ActionCooldownSet& e) const {
    s.message(Ev::kActionCooldownSetFieldNumber, [&](auto& m) {
      id(m, schema::ActionCooldownSet::kIdFieldNumber, e.id);
      int32(m, schema::ActionCooldownSet::kValueFieldNumber, e.value);
    });
  }
  void operator()(const MoveCooldownSet& e) const {
    s.message(Ev::kMoveCooldownSetFieldNumber, [&](auto& m) {
      id(m, schema::MoveCooldownSet::kIdFieldNumber, e.id);
      int32(m, schema::MoveCooldownSet::kValueFieldNumber, e.value);
    });
  }
  void operator()(const UnitLog& e) const {
    s.message(Ev::kUnitLogFieldNumber, [&](auto& m) {
      using L = schema::UnitLog;
      id(m, L::kIdFieldNumber, e.id);
      // Empty text, a zero value and a false flag each add no bytes, so a unit that logged nothing
      // costs little more than its id.
      string(m, L::kTextFieldNumber, e.text);
      uint32(m, L::kValueFieldNumber, e.value);
      boolean(m, L::kInterruptedFieldNumber, e.interrupted);
    });
  }
  void operator()(const IndicatorLine& e) const {
    s.message(Ev::kIndicatorLineFieldNumber, [&](auto& m) {
      using L = schema::IndicatorLine;
      id(m, L::kIdFieldNumber, e.id);
      pos(m, L::kFromFieldNumber, e.from);
      pos(m, L::kToFieldNumber, e.to);
      int32(m, L::kRedFieldNumber, e.red);
      int32(m, L::kGreenFieldNumber, e.green);
      int32(m, L::kBlueFieldNumber, e.blue);
    });
  }
  void operator()(const IndicatorDot& e) const {
    s.message(Ev::kIndicatorDotFieldNumber, [&](auto& m) {
      using D = schema::IndicatorDot;
      id(m, D::kIdFieldNumber, e.id);
      pos(m, D::kPositionFieldNumber, e.position);
      int32(m, D::kRedFieldNumber, e.red);
      int32(m, D::kGreenFieldNumber, e.green);
      int32(m, D::kBlueFieldNumber, e.blue);
    });
  }
  void operator()(const TurretFired& e) const {
    s.message(Ev::kTurretFiredFieldNumber, [&](auto& m) {
      pos(m, schema::TurretFired::kFromFieldNumber, e.from);
      pos(m, schema::TurretFired::kToFieldNumber, e.to);
    });
  }
  void operator()(const UnitFired& e) const {
    s.message(Ev::kUnitFiredFieldNumber, [&](auto& m) {
      id(m, schema::UnitFired::kIdFieldNumber, e.id);
      pos(m, schema::UnitFired::kTargetFieldNumber, e.target);
    });
  }
  void operator()(const AmmoConverted& e) const {
    s.message(Ev::kAmmoConvertedFieldNumber, [&](auto& m) {
      team(m, schema::AmmoConverted::kTeamFieldNumber, e.team);
      int32(m, schema::AmmoConverted::kAmountFieldNumber, e.amount);
    });
  }
  void operator()(const UnitHealed& e) const {
    s.message(Ev::kUnitHealedFieldNumber, [&](auto& m) {
      id(m, schema::UnitHealed::kIdFieldNumber, e.id);
      pos(m, schema::UnitHealed::kTargetFieldNumber, e.target);
    });
  }
  void operator()(const BuildingBuilt& e) const {
    s.message(Ev::kBuildingBuiltFieldNumber, [&](auto& m) {
      id(m, schema::BuildingBuilt::kBuilderIdFieldNumber, e.builder_id);
      pos(m, schema::BuildingBuilt::kPositionFieldNumber, e.position);
    });
  }
};

template <class Sink>
void board(Sink& s, const Recorder& recorder) {
  const auto& rows = recorder.tile_rows();
  using M = schema::Map;
  s.message(schema::Replay::kMapFieldNumber, [&](auto& m) {
    // The width is taken from the first row alone; the test keeps front() from being called on a
    // board without rows.
    int32(m, M::kWidthFieldNumber, rows.empty() ? 0 : static_cast<int32_t>(rows.front().size()));
    int32(m, M::kHeightFieldNumber, static_cast<int32_t>(rows.size()));
    for (const auto& row : rows) {
      // Environment codes are one byte each, 0 to 2: each is its own varint.
      m.message(M::kRowsFieldNumber, [&](auto& r) {
        packed<std::remove_reference_t<decltype(r)>, uint8_t>(
            r, schema::TileRow::kTilesFieldNumber, std::span(reinterpret_cast<const uint8_t*>(row.data()), row.size()));
      });
    }
    const auto& cores = recorder.cores();
    for (size_t i = 0; i < cores.size(); ++i) {
      m.message(M::kCoresFieldNumber, [&](auto& c) {
        int32(c, schema::CorePosition::kIdFieldNumber, static_cast<int32_t>(i + 1));  // the cores' entity ids
        team(c, schema::CorePosition::kTeamFieldNumber, cores[i].team);
        pos(c, schema::CorePosition::kPositionFieldNumber, cores[i].position);
      });
    }
  });
}

template <class Sink>
void replay(Sink& s, const Recorder& recorder, std::optional<Team> winner,
            const std::optional<std::string>& resign_message, std::string_view win_condition) {
  board(s, recorder);
  for (const Turn& turn : recorder.turns()) {
    // A turn without events is still written as an empty message, so the nth entry in the file
    // remains the nth recorded turn.
    s.message(schema::Replay::kTurnsFieldNumber, [&](auto& t) {
      for (const Event& event : turn)
        t.message(schema::Turn::kEventsFieldNumber,
                  [&](auto& e) { std::visit(EventFields<std::remove_reference_t<decltype(e)>>{e}, event); });
    });
  }
  using P = schema::Replay;
  if (winner) optional_int32(s, P::kWinnerFieldNumber, static_cast<int32_t>(*winner));  // team A is the key then 0
  // An empty message is written too, which keeps "resigned without a text" apart from an absent
  // value.
  if (resign_message) optional_string(s, P::kResignMessageFieldNumber, *resign_message);
  optional_string(s, P::kWinConditionFieldNumber, win_condition);
}

// Copies the text at once, since a later strerror call may overwrite the buffer it returns.
std::string os_error(int error) { return std::strerror(error); }

// Writes all of data to a new file at tmp. Returns 0 or the errno of the
// first failure; `created` tells whether tmp now exists and must be removed.
int write_new_file(const std::string& tmp, const std::string& data, bool& created) {
  created = false;
  // O_EXCL makes the open fail with EEXIST when the name is taken, so a file left by someone else
  // is never overwritten; the caller then tries another name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  created = true;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
      const int error = errno;
      ::close(fd);
      return error;
    }
    // write may accept only part of the data; the loop goes on from the first byte not yet taken.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close. Since created is already true, the
  // caller removes the file in that case.
  if (::close(fd) != 0) return errno;
  return 0;
}

}  // namespace

std::string encode_replay(const Recorder& recorder, std::optional<Team> winner,
                          const std::optional<std::string>& resign_message, std::string_view win_condition) {
  std::vector<uint32_t> notes;
  Counter counter{&notes};
  replay(counter, recorder, winner, resign_message, win_condition);
  std::string buffer(counter.size, '\0');
  // Taken only after the counting pass, when notes no longer grows and its data pointer stays put.
  Writer writer{notes.data(), reinterpret_cast<uint8_t*>(buffer.data())};
  replay(writer, recorder, winner, resign_message, win_condition);
  return buffer;
}

std::optional<std::string> write_replay(const Recorder& recorder, const std::string& path, std::optional<Team> winner,
                                        const std::optional<std::string>& resign_message,
                                        std::string_view win_condition) {
  // The replay replaces only a regular file (or nothing): renaming over a
  // device, a FIFO, a socket or a directory would replace it for everyone.
  struct stat existing {};
  // A failed stat, usually because nothing is there yet, is let through; any real problem with the
  // path shows up in the steps below.
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
    return S_ISDIR(existing.st_mode) ? os_error(EISDIR) : std::string("not a regular file");
  // Encoded before any directory or file is created, so an exception while building the data
  // leaves the disk untouched.
  const std::string data = encode_replay(recorder, winner, resign_message, win_condition);

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, and there is then no directory to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);  // existing directories are fine
    if (ec) return ec.message();
  }
  // A fresh name beside the target: same directory, so the rename is atomic
  // and readers see either the old file or the whole new one.
  std::string tmp;
  bool created = false;
  // Starts as EEXIST only to enter the loop. A taken name leads to the next attempt, while success
  // or any other error ends it; after 100 taken names the EEXIST text is returned.
  int error = EEXIST;
  for (int attempt = 0; error == EEXIST && !created && attempt < 100; ++attempt) {
    // For path "r.bin" and process 42 the names run "r.bin.partial-42-0", "r.bin.partial-42-1" and
    // so on. The process id keeps concurrent processes on one machine apart.
    tmp = path + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    error = write_new_file(tmp, data, created);
  }
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    // Removes only a file this call made, after a failed write, close or rename. The error code
    // was stored earlier, so unlink cannot change what is reported.
    if (created) ::unlink(tmp.c_str());
    return os_error(error);
  }
  // No value means success; a returned string is the error text.
  return std::nullopt;
}

}  // namespace velim::formats
