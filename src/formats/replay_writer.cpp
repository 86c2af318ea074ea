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

namespace velim::formats {
namespace {

// The recorder's events and the codes they carry.
using namespace game;

// The encoder walks the replay twice with the same templates: a Counter sums
// the exact encoded size and notes the size of every sub-message, then a
// Writer fills a buffer of exactly that size, taking each sub-message's length
// from the notes. Each message's fields are listed once, in one template run
// with either sink, so the sizes and the bytes cannot disagree; both passes
// meet the sub-messages in the same order (parents before children), which is
// the order of the notes.

constexpr uint32_t VARINT = 0;
constexpr uint32_t LENGTH_DELIMITED = 2;

constexpr size_t varint_size(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

struct Counter {
  std::vector<uint32_t>* notes;  // one per sub-message, in pre-order
  size_t size = 0;
  void varint(uint64_t v) { size += varint_size(v); }
  void bytes(const void*, size_t length) { size += length; }
  template <class Body>
  void message(uint32_t field, Body&& body);
};

struct Writer {
  const uint32_t* note;  // the next sub-message's length
  uint8_t* out;
  void varint(uint64_t v) {
    while (v >= 0x80) {
      *out++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *out++ = static_cast<uint8_t>(v);
  }
  void bytes(const void* data, size_t length) {
    if (length != 0) std::memcpy(out, data, length);
    out += length;
  }
  template <class Body>
  void message(uint32_t field, Body&& body);
};

template <class Sink>
void key(Sink& s, uint32_t field, uint32_t wire_type) {
  s.varint((uint64_t{field} << 3) | wire_type);
}

// A set sub-message is written even when empty.
template <class Body>
void Counter::message(uint32_t field, Body&& body) {
  const size_t slot = notes->size();
  notes->push_back(0);  // reserved before the children note theirs
  Counter inner{notes};
  body(inner);
  (*notes)[slot] = static_cast<uint32_t>(inner.size);
  key(*this, field, LENGTH_DELIMITED);
  varint(inner.size);
  size += inner.size;
}

template <class Body>
void Writer::message(uint32_t field, Body&& body) {
  key(*this, field, LENGTH_DELIMITED);
  varint(*note++);
  body(*this);
}

// int32 is sign-extended, so negative values take ten bytes.
template <class Sink>
void optional_int32(Sink& s, uint32_t field, int32_t v) {
  key(s, field, VARINT);
  s.varint(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

template <class Sink>
void int32(Sink& s, uint32_t field, int32_t v) {
  if (v != 0) optional_int32(s, field, v);
}

// Entity and resource ids are the game's unsigned 32-bit ids in an int32 field.
template <class Sink>
void id(Sink& s, uint32_t field, uint32_t v) {
  int32(s, field, static_cast<int32_t>(v));
}

template <class Sink>
void uint32(Sink& s, uint32_t field, uint32_t v) {
  if (v == 0) return;
  key(s, field, VARINT);
  s.varint(v);
}

template <class Sink>
void boolean(Sink& s, uint32_t field, bool v) {
  if (!v) return;
  key(s, field, VARINT);
  s.varint(1);
}

template <class Sink>
void optional_string(Sink& s, uint32_t field, std::string_view text) {
  key(s, field, LENGTH_DELIMITED);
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
  if (values.empty()) return;
  size_t length = 0;
  for (const T v : values) length += varint_size(static_cast<uint64_t>(v));
  key(s, field, LENGTH_DELIMITED);
  s.varint(length);
  if constexpr (std::is_same_v<Sink, Counter>) {
    s.size += length;
  } else {
    for (const T v : values) s.varint(static_cast<uint64_t>(v));
  }
}

template <class Sink>
void pos(Sink& s, uint32_t field, Pos p) {
  s.message(field, [p](auto& m) {
    int32(m, 1, p.x);
    int32(m, 2, p.y);
  });
}

template <class Sink>
void team(Sink& s, uint32_t field, Team t) {
  int32(s, field, static_cast<int32_t>(t));
}

// The file numbers directions from CENTRE = 0, then NORTH = 1 clockwise.
constexpr int32_t file_direction(Direction d) {
  return d == Direction::CENTRE ? 0 : static_cast<int32_t>(d) + 1;
}

template <class Sink>
void direction(Sink& s, uint32_t field, Direction d) {
  int32(s, field, file_direction(d));
}

template <class Sink>
void entity(Sink& s, const EntitySnapshot& e) {
  id(s, 1, e.id);
  team(s, 2, e.team);
  pos(s, 3, e.position);
  int32(s, 4, e.hp);
  int32(s, 5, e.max_hp);
  switch (e.kind) {
    case EntityKind::BUILDER_BOT:
      return s.message(10, [&](auto& m) {
        int32(m, 1, e.action_cooldown);
        int32(m, 2, e.move_cooldown);
      });
    case EntityKind::CONVEYOR:
    case EntityKind::SPLITTER:
      return s.message(e.kind == EntityKind::CONVEYOR ? 11 : 12, [&](auto& m) {
        direction(m, 1, e.direction);
        int32(m, 2, e.holds_resource ? 1 : 0);
      });
    case EntityKind::HARVESTER:
      return s.message(15, [&](auto& m) {
        int32(m, 1, e.timer);
        int32(m, 2, 1);
      });
    case EntityKind::BARRIER: return s.message(18, [](auto&) {});
    case EntityKind::CORE: return s.message(20, [&](auto& m) { int32(m, 1, e.action_cooldown); });
    case EntityKind::GUNNER:
    case EntityKind::SENTINEL:
      return s.message(e.kind == EntityKind::GUNNER ? 21 : 22, [&](auto& m) { direction(m, 1, e.direction); });
    case EntityKind::LAUNCHER: return s.message(24, [](auto&) {});
  }
}

template <class Sink>
void team_stats(Sink& s, uint32_t field, const TeamRecord& t) {
  s.message(field, [&](auto& m) {
    int32(m, 1, t.titanium);
    int32(m, 3, t.titanium_collected);
    int32(m, 4, t.titanium_collected);
    packed<std::remove_reference_t<decltype(m)>, uint32_t>(m, 6, t.committed_store);
    int32(m, 7, t.ammo);
  });
}

// The Event one-of: the recorder's kind decides the field number.
template <class Sink>
struct EventFields {
  Sink& s;
  void operator()(const EntitySnapshot& e) const {
    s.message(1, [&](auto& m) { m.message(1, [&](auto& body) { entity(body, e); }); });
  }
  void operator()(const UnitMoved& e) const {
    s.message(2, [&](auto& m) {
      id(m, 1, e.id);
      pos(m, 2, e.position);
    });
  }
  void operator()(const EntityRemoved& e) const { s.message(3, [&](auto& m) { id(m, 1, e.id); }); }
  void operator()(const ResourceTransfers& e) const {
    s.message(4, [&](auto& m) {
      for (const Transfer& t : e.transfers) {
        m.message(1, [&](auto& body) {
          pos(body, 1, t.from);
          pos(body, 2, t.to);
          optional_int32(body, 3, static_cast<int32_t>(t.resource_id));  // written even when 0
        });
      }
    });
  }
  void operator()(const HpChanged& e) const {
    s.message(5, [&](auto& m) {
      id(m, 1, e.id);
      int32(m, 2, e.delta);
    });
  }
  void operator()(const RoundStats& e) const {
    s.message(6, [&](auto& m) {
      m.message(1, [&](auto& pair) {
        team_stats(pair, 1, (*e.teams)[0]);
        team_stats(pair, 2, (*e.teams)[1]);
      });
    });
  }
  void operator()(const ActionCooldownSet& e) const {
    s.message(7, [&](auto& m) {
      id(m, 1, e.id);
      int32(m, 2, e.value);
    });
  }
  void operator()(const MoveCooldownSet& e) const {
    s.message(8, [&](auto& m) {
      id(m, 1, e.id);
      int32(m, 2, e.value);
    });
  }
  void operator()(const UnitLog& e) const {
    s.message(9, [&](auto& m) {
      id(m, 1, e.id);
      string(m, 2, e.text);
      uint32(m, 3, e.value);
      boolean(m, 4, e.interrupted);
    });
  }
  void operator()(const IndicatorLine& e) const {
    s.message(10, [&](auto& m) {
      id(m, 1, e.id);
      pos(m, 2, e.from);
      pos(m, 3, e.to);
      int32(m, 4, e.red);
      int32(m, 5, e.green);
      int32(m, 6, e.blue);
    });
  }
  void operator()(const IndicatorDot& e) const {
    s.message(11, [&](auto& m) {
      id(m, 1, e.id);
      pos(m, 2, e.position);
      int32(m, 3, e.red);
      int32(m, 4, e.green);
      int32(m, 5, e.blue);
    });
  }
  void operator()(const TurretFired& e) const {
    s.message(12, [&](auto& m) {
      pos(m, 1, e.from);
      pos(m, 2, e.to);
    });
  }
  void operator()(const UnitFired& e) const {
    s.message(13, [&](auto& m) {
      id(m, 1, e.id);
      pos(m, 2, e.target);
    });
  }
  void operator()(const AmmoConverted& e) const {
    s.message(14, [&](auto& m) {
      team(m, 1, e.team);
      int32(m, 2, e.amount);
    });
  }
  void operator()(const UnitHealed& e) const {
    s.message(15, [&](auto& m) {
      id(m, 1, e.id);
      pos(m, 2, e.target);
    });
  }
  void operator()(const BuildingBuilt& e) const {
    s.message(16, [&](auto& m) {
      id(m, 1, e.builder_id);
      pos(m, 2, e.position);
    });
  }
};

template <class Sink>
void board(Sink& s, const Recorder& recorder) {
  const auto& rows = recorder.tile_rows();
  s.message(1, [&](auto& m) {
    int32(m, 1, rows.empty() ? 0 : static_cast<int32_t>(rows.front().size()));
    int32(m, 2, static_cast<int32_t>(rows.size()));
    for (const auto& row : rows) {
      // Environment codes are one byte each, 0 to 2: each is its own varint.
      m.message(3, [&](auto& r) {
        packed<std::remove_reference_t<decltype(r)>, uint8_t>(
            r, 1, std::span(reinterpret_cast<const uint8_t*>(row.data()), row.size()));
      });
    }
    const auto& cores = recorder.cores();
    for (size_t i = 0; i < cores.size(); ++i) {
      m.message(4, [&](auto& c) {
        int32(c, 1, static_cast<int32_t>(i + 1));  // the cores' entity ids
        team(c, 2, cores[i].team);
        pos(c, 3, cores[i].position);
      });
    }
  });
}

template <class Sink>
void replay(Sink& s, const Recorder& recorder, std::optional<Team> winner,
            const std::optional<std::string>& resign_message, std::string_view win_condition) {
  board(s, recorder);
  for (const Turn& turn : recorder.turns()) {
    s.message(3, [&](auto& t) {
      for (const Event& event : turn)
        t.message(1, [&](auto& e) { std::visit(EventFields<std::remove_reference_t<decltype(e)>>{e}, event); });
    });
  }
  if (winner) optional_int32(s, 4, static_cast<int32_t>(*winner));  // team A is the key then 0
  if (resign_message) optional_string(s, 5, *resign_message);
  optional_string(s, 6, win_condition);
}

std::string os_error(int error) { return std::strerror(error); }

// Writes all of data to a new file at tmp. Returns 0 or the errno of the
// first failure; `created` tells whether tmp now exists and must be removed.
int write_new_file(const std::string& tmp, const std::string& data, bool& created) {
  created = false;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  created = true;
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return error;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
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
  Writer writer{notes.data(), reinterpret_cast<uint8_t*>(buffer.data())};
  replay(writer, recorder, winner, resign_message, win_condition);
  return buffer;
}

std::optional<std::string> write_replay(const Recorder& recorder, const std::string& path,
                                        std::optional<Team> winner,
                                        const std::optional<std::string>& resign_message,
                                        std::string_view win_condition) {
  // The replay replaces only a regular file (or nothing): renaming over a
  // device, a FIFO, a socket or a directory would replace it for everyone.
  struct stat existing {};
  if (::stat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode))
    return S_ISDIR(existing.st_mode) ? os_error(EISDIR) : std::string("not a regular file");
  const std::string data = encode_replay(recorder, winner, resign_message, win_condition);

  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);  // existing directories are fine
    if (ec) return ec.message();
  }
  // A fresh name beside the target: same directory, so the rename is atomic
  // and readers see either the old file or the whole new one.
  std::string tmp;
  bool created = false;
  int error = EEXIST;
  for (int attempt = 0; error == EEXIST && !created && attempt < 100; ++attempt) {
    tmp = path + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    error = write_new_file(tmp, data, created);
  }
  if (error == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    if (created) ::unlink(tmp.c_str());
    return os_error(error);
  }
  return std::nullopt;
}

}  // namespace velim::formats
