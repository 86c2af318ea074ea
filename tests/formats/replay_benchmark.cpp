// Times the replay encoder and writer on a 1000-round game with 200 events per
// round, and the alternative of building the generated message classes on an
// arena and serializing them. Not a test: run it by hand,
//   build/tests/formats/formats_replay_benchmark [output path]
#include <google/protobuf/arena.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "formats/replay_writer.h"
#include "formats/velim.pb.h"

namespace velim::formats {
namespace {

using namespace game;
using namespace game_map;

// The generator has a fixed seed, so with one standard library each run times the same game. A
// round holds 199 events from the loop plus one RoundStats, 200 in all, which makes 200000 events
// over 1000 rounds. A kind added to the mix here also needs a branch in fill_replay, which aborts
// on a kind it does not know.
Recorder big_game() {
  std::mt19937 rng(1);
  auto n = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto p = [&] { return Pos{n(0, 59), n(0, 59)}; };
  std::vector<std::vector<Environment>> rows(60, std::vector<Environment>(60, Environment::EMPTY));
  Recorder r(rows, {{{5, 5}, Team::A}, {{50, 50}, Team::B}});
  for (int round = 0; round < 1000; ++round) {
    r.new_turn();
    // A busy round: unit turns with their cooldowns and logs, some fights and
    // building, one distribution and the stats.
    for (int i = 0; i < 199; ++i) {
      const uint32_t id = static_cast<uint32_t>(n(1, 5000));
      // The place in the round, not the generator, picks the kind, so the mix is exact. With i
      // running from 0 to 198, cases 0 to 7 occur 20 times each and the default takes the other
      // 39.
      switch (i % 10) {
        case 0:
          r.append(UnitMoved{id, p()});
          break;
        case 1:
          r.append(MoveCooldownSet{id, 1});
          break;
        case 2:
          r.append(ActionCooldownSet{id, n(1, 2)});
          break;
        case 3:
          // The delta is below zero in each draw, and a negative int32 is sign-extended to a
          // ten-byte varint, so these events are longer on the wire than their small numbers
          // suggest.
          r.append(HpChanged{id, -n(2, 18)});
          break;
        case 4:
          r.append(EntitySnapshot{.id = id,
                                  .kind = static_cast<EntityKind>(n(0, kEntityKindNb - 1)),
                                  .team = static_cast<Team>(n(0, 1)),
                                  .direction = static_cast<Direction>(n(0, 8)),
                                  .position = p(),
                                  .hp = 20,
                                  .max_hp = 30,
                                  .action_cooldown = 1});
          break;
        case 5: {
          std::vector<Transfer> list(20);
          for (Transfer& t : list) t = {p(), p(), static_cast<uint32_t>(n(1, 1 << 20))};
          r.append(ResourceTransfers{std::move(list)});
          break;
        }
        case 6:
          r.append(TurretFired{p(), p()});
          break;
        case 7:
          r.append(IndicatorDot{id, p(), 255, 0, 0});
          break;
        default:
          r.append(UnitLog{.id = id, .text = "turn " + std::to_string(round) + " ok\n"});
          break;
      }
    }
    TeamRecord a, b;
    a.titanium = 500 + round;
    b.titanium = 480 + round;
    r.append(RoundStats(a, b));
  }
  return r;
}

void set_pos(schema::Pos* out, Pos p) {
  out->set_x(p.x);
  out->set_y(p.y);
}

// The file keeps 0 for CENTRE and moves the other directions up by one, so a direction whose game
// value is 2 is written as 3. The direct encoder has to number them the same way, or the byte
// comparison in main fails.
schema::Direction file_direction(Direction d) {
  return static_cast<schema::Direction>(d == Direction::CENTRE ? 0 : static_cast<int>(d) + 1);
}

// Copies just the parts of a TeamRecord that the file keeps. The collected amount goes into two
// fields with the same value. Each committed store slot is added even when it is 0, because a
// packed list keeps a value's slot only through its place in the list.
void fill_team(schema::TeamStats* t, const TeamRecord& team) {
  t->set_titanium(team.titanium);
  t->set_titanium_collected(team.titanium_collected);
  t->set_titanium_collected_copy(team.titanium_collected);
  for (uint32_t v : team.committed_store) t->add_store(v);
  t->set_ammo(team.ammo);
}

// The same conversion through the generated classes.
void fill_replay(schema::Replay* out, const Recorder& r, std::optional<Team> winner, const std::string& condition) {
  // Asking for the mutable map marks it present, so a board without rows or cores still gives an
  // empty map field, as the direct encoder does.
  schema::Map* map = out->mutable_map();
  // The first row alone sets the width, and the test for no rows keeps [0] from reading an empty
  // vector.
  map->set_width(r.tile_rows().empty() ? 0 : static_cast<int32_t>(r.tile_rows()[0].size()));
  map->set_height(static_cast<int32_t>(r.tile_rows().size()));
  for (const auto& row : r.tile_rows()) {
    schema::TileRow* tr = map->add_rows();
    for (Environment e : row) tr->add_tiles(static_cast<schema::Environment>(e));
  }
  for (size_t i = 0; i < r.cores().size(); ++i) {
    schema::CorePosition* c = map->add_cores();
    c->set_id(static_cast<int32_t>(i + 1));
    c->set_team(static_cast<schema::Team>(r.cores()[i].team));
    set_pos(c->mutable_position(), r.cores()[i].position);
  }
  for (const Turn& turn : r.turns()) {
    schema::Turn* t = out->add_turns();
    for (const Event& event : turn) {
      schema::Event* e = t->add_events();
      // The generic lambda is compiled once for each alternative of Event, and if constexpr keeps
      // just the matching branch, so a branch may use members that other kinds lack. decay_t
      // strips the const and the reference from the type of ev; with them left on, is_same_v would
      // match nothing.
      std::visit(
          [&](const auto& ev) {
            using T = std::decay_t<decltype(ev)>;
            if constexpr (std::is_same_v<T, UnitMoved>) {
              auto* m = e->mutable_unit_moved();
              m->set_id(static_cast<int32_t>(ev.id));
              set_pos(m->mutable_position(), ev.position);
            } else if constexpr (std::is_same_v<T, MoveCooldownSet>) {
              auto* m = e->mutable_move_cooldown_set();
              m->set_id(static_cast<int32_t>(ev.id));
              m->set_value(ev.value);
            } else if constexpr (std::is_same_v<T, ActionCooldownSet>) {
              auto* m = e->mutable_action_cooldown_set();
              m->set_id(static_cast<int32_t>(ev.id));
              m->set_value(ev.value);
            } else if constexpr (std::is_same_v<T, HpChanged>) {
              auto* m = e->mutable_hp_changed();
              m->set_id(static_cast<int32_t>(ev.id));
              m->set_delta(ev.delta);
            } else if constexpr (std::is_same_v<T, EntitySnapshot>) {
              auto* m = e->mutable_entity_snapshot()->mutable_entity();
              m->set_id(static_cast<int32_t>(ev.id));
              m->set_team(static_cast<schema::Team>(ev.team));
              set_pos(m->mutable_position(), ev.position);
              m->set_hp(ev.hp);
              m->set_max_hp(ev.max_hp);
              switch (ev.kind) {
                case EntityKind::BUILDER_BOT:
                  m->mutable_builder_bot()->set_action_cooldown(ev.action_cooldown);
                  m->mutable_builder_bot()->set_move_cooldown(ev.move_cooldown);
                  break;
                case EntityKind::CONVEYOR:
                  m->mutable_conveyor()->set_direction(file_direction(ev.direction));
                  m->mutable_conveyor()->set_holds_resource(ev.holds_resource);
                  break;
                case EntityKind::SPLITTER:
                  m->mutable_splitter()->set_direction(file_direction(ev.direction));
                  m->mutable_splitter()->set_holds_resource(ev.holds_resource);
                  break;
                case EntityKind::HARVESTER:
                  m->mutable_harvester()->set_timer(ev.timer);
                  m->mutable_harvester()->set_flag(1);
                  break;
                case EntityKind::BARRIER:
                  // A barrier has no state to copy, yet the call is needed: it makes the empty
                  // sub-message present, and that is what records the kind. The launcher below
                  // works the same way.
                  m->mutable_barrier();
                  break;
                case EntityKind::CORE:
                  m->mutable_core()->set_action_cooldown(ev.action_cooldown);
                  break;
                case EntityKind::GUNNER:
                  m->mutable_gunner()->set_direction(file_direction(ev.direction));
                  break;
                case EntityKind::SENTINEL:
                  m->mutable_sentinel()->set_direction(file_direction(ev.direction));
                  break;
                case EntityKind::LAUNCHER:
                  m->mutable_launcher();
                  break;
              }
            } else if constexpr (std::is_same_v<T, ResourceTransfers>) {
              auto* m = e->mutable_resource_transfers();
              for (const Transfer& tr : ev.transfers) {
                auto* x = m->add_transfers();
                set_pos(x->mutable_from(), tr.from);
                set_pos(x->mutable_to(), tr.to);
                x->set_resource_id(static_cast<int32_t>(tr.resource_id));
              }
            } else if constexpr (std::is_same_v<T, TurretFired>) {
              auto* m = e->mutable_turret_fired();
              set_pos(m->mutable_from(), ev.from);
              set_pos(m->mutable_to(), ev.to);
            } else if constexpr (std::is_same_v<T, IndicatorDot>) {
              auto* m = e->mutable_indicator_dot();
              m->set_id(static_cast<int32_t>(ev.id));
              set_pos(m->mutable_position(), ev.position);
              m->set_red(ev.red);
              m->set_green(ev.green);
              m->set_blue(ev.blue);
            } else if constexpr (std::is_same_v<T, UnitLog>) {
              auto* m = e->mutable_unit_log();
              m->set_id(static_cast<int32_t>(ev.id));
              m->set_text(ev.text);
              m->set_value(ev.value);
              m->set_interrupted(ev.interrupted);
            } else if constexpr (std::is_same_v<T, RoundStats>) {
              auto* m = e->mutable_round_stats()->mutable_teams();
              fill_team(m->mutable_team_a(), (*ev.teams)[0]);
              fill_team(m->mutable_team_b(), (*ev.teams)[1]);
            } else {
              // A kind outside the mix is caught when it is met at run time, because the lambda is
              // compiled for such kinds too. The number printed is the alternative's index in
              // Event.
              std::fprintf(stderr, "event kind %d is not in the benchmark's mix\n", static_cast<int>(event.index()));
              std::abort();
            }
          },
          event);
    }
  }
  if (winner) out->set_winner(static_cast<schema::Team>(*winner));
  out->set_win_condition(condition);
}

// Returns the shortest run, since other load on the machine lengthens a run and does not shorten
// it. f is called once per repeat, so it must be able to start afresh, and what it assigns to
// captured variables is left from the last run. With repeats at 0 the result is the start value
// 1e300.
template <class F>
double best_ms(F&& f, int repeats = 5) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace
}  // namespace velim::formats

int main(int argc, char** argv) {
  using namespace velim::formats;
  // The file at this path is replaced by the timed writes and removed at the end, whether the path
  // came from the command line or is the default.
  const std::string path =
      argc > 1 ? argv[1] : (std::filesystem::temp_directory_path() / "velim_benchmark.replay26").string();
  const Recorder r = big_game();
  size_t events = 0;
  for (const Turn& t : r.turns()) events += t.size();

  std::string direct;
  // The bytes are kept for the comparison at the end, so the winner and the condition must match
  // those given to fill_replay below. There is no resign message, as fill_replay has no parameter
  // for one.
  const double encode = best_ms([&] { direct = encode_replay(r, Team::A, std::nullopt, "titanium_collected"); });
  const double write = best_ms([&] {
    if (auto error = write_replay(r, path, Team::A, std::nullopt, "titanium_collected")) {
      std::fprintf(stderr, "write failed: %s\n", error->c_str());
      std::exit(1);
    }
  });
  std::string generated;
  const double arena = best_ms([&] {
    // The arena lives inside the timed function, so each run pays for allocating and releasing its
    // memory. The message belongs to the arena and must not be deleted; the serialized string is
    // an ordinary one and outlives it.
    google::protobuf::Arena arena;
    auto* message = google::protobuf::Arena::CreateMessage<velim::schema::Replay>(&arena);
    fill_replay(message, r, Team::A, "titanium_collected");
    generated = message->SerializeAsString();
  });
  std::printf("%zu turns, %zu events, %zu bytes\n", r.turns().size(), events, direct.size());
  std::printf("direct encode:            %8.2f ms\n", encode);
  std::printf("direct encode + write:    %8.2f ms (%s)\n", write, path.c_str());
  std::printf("generated classes, arena: %8.2f ms (build + serialize, no write)\n", arena);
  std::printf("identical bytes: %s\n", direct == generated ? "yes" : "NO");
  std::filesystem::remove(path);
  // The exit status is 1 when the two encodings differ, as the times compare equal work only if
  // the bytes agree.
  return direct == generated ? 0 : 1;
}
