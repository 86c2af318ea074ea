/*
 * Turns boards drawn as text into a live GameState, and recorded events back into short strings.
 * board() first scans the rows for terrain, cores and other pieces, lets new_game create the
 * cores, then hands each remaining piece to place(), which writes straight into the game's
 * records, lists and tiles. at() and bot_at() look ids up again through the two slots of a tile.
 * events() passes the recorder's last turn through event_text(), and clear_events() opens a new
 * turn so that earlier events drop out of that view.
 */
#include "board.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

#include "game/stats.h"

namespace velim::game::fixture {

namespace {

std::string pos_text(Pos p) { return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")"; }

// '<' and 'W' have no case of their own and fall to the default, as would any other character, so
// the caller must sort out the character first.
Direction arrow_direction(char c) {
  switch (c) {
    case '^':
    case 'N':
      return Direction::NORTH;
    case '>':
    case 'E':
      return Direction::EAST;
    case 'v':
    case 'S':
      return Direction::SOUTH;
    default:
      return Direction::WEST;
  }
}

}  // namespace

// The names must stay in the order of kind_index(). With one too few the array still compiles and
// ends in a null pointer. The spelling is also part of the expected event strings.
const char* kind_name(EntityKind k) {
  static const char* const names[kEntityKindNb] = {"BUILDER_BOT", "CORE",     "GUNNER",    "SENTINEL", "LAUNCHER",
                                                   "CONVEYOR",    "SPLITTER", "HARVESTER", "BARRIER"};
  return names[kind_index(k)];
}

uint32_t place(GameState& game, EntityKind kind, Team team, Pos p, Direction d) {
  Entity e = new_entity(next_id(game), kind, team, p);
  e.direction = d;
  insert_entity(game, e);
  // No titanium is taken, yet later builds cost more: a harvester of weight 50 lifts a scale of
  // 1000 to 1050.
  team_state(game, team).scale += stats(kind).scale_weight;
  if (takes_turns(kind)) game.unit_order.push_back(e.id);
  if (kind == EntityKind::HARVESTER) game.harvesters.push_back(e.id);
  game_map::Tile& t = game.game_map.tile(p);
  // Bots and buildings have separate slots, so one of each can share a tile.
  if (kind == EntityKind::BUILDER_BOT) {
    t.builder_bot = e.id;
  } else {
    t.building = e.id;
  }
  return e.id;
}

Board board(const std::vector<std::string>& rows, uint64_t seed) {
  using game_map::Environment;
  game_map::LoadedMap map;
  struct Piece {
    Pos p;
    char c;
  };
  std::vector<Piece> pieces;
  // Marks tiles already claimed by a core. Sized row by row, because rows may differ in length at
  // this point.
  std::vector<std::vector<bool>> core_seen(rows.size());
  for (size_t y = 0; y < rows.size(); ++y) core_seen[y].assign(rows[y].size(), false);
  for (size_t y = 0; y < rows.size(); ++y) {
    std::vector<Environment> row;
    for (size_t x = 0; x < rows[y].size(); ++x) {
      const char c = rows[y][x];
      const Pos p{static_cast<int32_t>(x), static_cast<int32_t>(y)};
      Environment env = Environment::EMPTY;
      if (c == '#') env = Environment::WALL;
      // 'H' counts twice: as ore in the terrain here and as a piece further down.
      if (c == 'o' || c == 'H') env = Environment::ORE_TITANIUM;
      row.push_back(env);
      // An 'A' at (0,0) claims (0,0), (1,0), (0,1) and (1,1), so the scan skips the other three
      // when it gets there. A 4x2 field of 'A' therefore makes two cores, while a 3x2 field throws
      // at (2,0).
      if ((c == 'A' || c == 'B') && !core_seen[y][x]) {
        // The anchor of a 2x2 block; its other three tiles must match.
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            // Bounds are tested before the character, so a block cut off by an edge or by a
            // shorter row throws instead of reading past the end.
            if (y + dy >= rows.size() || x + dx >= rows[y + dy].size() || rows[y + dy][x + dx] != c) {
              throw std::invalid_argument("incomplete core block at " + pos_text(p));
            }
            core_seen[y + dy][x + dx] = true;
          }
        }
        map.cores.push_back(game_map::MapCore{p, c == 'A' ? Team::A : Team::B});
      } else if (c != '.' && c != '#' && c != 'o' && c != 'A' && c != 'B') {
        // Pieces wait here because place() needs a finished game. Unknown characters are collected
        // too and rejected by the switch in the second loop.
        pieces.push_back(Piece{p, c});
      }
    }
    map.rows.push_back(std::move(row));
  }

  Board b{new_game(map, seed), {}};
  // place() records nothing, so this turn is still empty when the test receives the board.
  b.game.recorder.new_turn();
  for (const Piece& piece : pieces) {
    const char c = piece.c;
    uint32_t id = 0;
    switch (c) {
      case '^':
      case '>':
      case 'v':
      case '<':
        id = place(b.game, EntityKind::CONVEYOR, Team::A, piece.p, arrow_direction(c));
        break;
      case 'N':
      case 'E':
      case 'S':
      case 'W':
        id = place(b.game, EntityKind::SPLITTER, Team::A, piece.p, arrow_direction(c));
        break;
      case 'H':
        id = place(b.game, EntityKind::HARVESTER, Team::A, piece.p);
        break;
      case 'X':
        id = place(b.game, EntityKind::BARRIER, Team::A, piece.p);
        break;
      case 'a':
        id = place(b.game, EntityKind::BUILDER_BOT, Team::A, piece.p);
        break;
      case 'b':
        id = place(b.game, EntityKind::BUILDER_BOT, Team::B, piece.p);
        break;
      default:
        throw std::invalid_argument(std::string("unknown board character ") + c);
    }
    b.placed.push_back(id);
  }
  return b;
}

// A building hides a bot standing on the same tile; bot_at() still finds it. ADD_FAILURE fails the
// test without stopping it, so the 0 travels on into the caller.
uint32_t Board::at(Pos p) const {
  const game_map::Tile& t = game.game_map.tile(p);
  if (t.building) return *t.building;
  if (t.builder_bot) return *t.builder_bot;
  ADD_FAILURE() << "nothing on " << pos_text(p);
  return 0;
}

uint32_t Board::bot_at(Pos p) const {
  const game_map::Tile& t = game.game_map.tile(p);
  if (t.builder_bot) return *t.builder_bot;
  ADD_FAILURE() << "no builder bot on " << pos_text(p);
  return 0;
}

std::string event_text(const game::Event& event) {
  using namespace game;
  // std::visit needs a match for every alternative of Event, so a new event type does not compile
  // until it has a text here.
  struct Visitor {
    // Direction and hit points are left out; a test that cares about them reads the snapshot
    // itself.
    std::string operator()(const EntitySnapshot& e) const {
      return "EntitySnapshot " + std::to_string(e.id) + " " + kind_name(e.kind) + " " +
             (e.team == Team::A ? "A" : "B") + " " + pos_text(e.position);
    }
    std::string operator()(const UnitMoved& e) const {
      return "UnitMoved " + std::to_string(e.id) + " " + pos_text(e.position);
    }
    std::string operator()(const EntityRemoved& e) const { return "EntityRemoved " + std::to_string(e.id); }
    std::string operator()(const ResourceTransfers& e) const {
      std::string s = "ResourceTransfers";
      for (const Transfer& t : e.transfers) {
        s += " " + pos_text(t.from) + ">" + pos_text(t.to) + "#" + std::to_string(t.resource_id);
      }
      return s;
    }
    std::string operator()(const HpChanged& e) const {
      // to_string writes the minus sign itself, so only gains need one added: 7 gives "+7", -7
      // gives "-7", 0 gives "0".
      return "HpChanged " + std::to_string(e.id) + " " + (e.delta > 0 ? "+" : "") + std::to_string(e.delta);
    }
    std::string operator()(const RoundStats& e) const {
      const auto& t = *e.teams;
      return "RoundStats A:" + std::to_string(t[0].titanium) + "/" + std::to_string(t[0].titanium_collected) +
             " B:" + std::to_string(t[1].titanium) + "/" + std::to_string(t[1].titanium_collected);
    }
    std::string operator()(const ActionCooldownSet& e) const {
      return "ActionCooldownSet " + std::to_string(e.id) + " " + std::to_string(e.value);
    }
    std::string operator()(const MoveCooldownSet& e) const {
      return "MoveCooldownSet " + std::to_string(e.id) + " " + std::to_string(e.value);
    }
    std::string operator()(const UnitLog& e) const { return "UnitLog " + std::to_string(e.id); }
    std::string operator()(const IndicatorLine& e) const { return "IndicatorLine " + std::to_string(e.id); }
    std::string operator()(const IndicatorDot& e) const { return "IndicatorDot " + std::to_string(e.id); }
    std::string operator()(const UnitFired& e) const {
      return "UnitFired " + std::to_string(e.id) + " " + pos_text(e.target);
    }
    std::string operator()(const UnitHealed& e) const {
      return "UnitHealed " + std::to_string(e.id) + " " + pos_text(e.target);
    }
    // The id is the builder's; the new building's own id shows up in its EntitySnapshot.
    std::string operator()(const BuildingBuilt& e) const {
      return "BuildingBuilt " + std::to_string(e.builder_id) + " " + pos_text(e.position);
    }
    std::string operator()(const TurretFired& e) const {
      return "TurretFired " + pos_text(e.from) + ">" + pos_text(e.to);
    }
    std::string operator()(const AmmoConverted& e) const {
      // Starting from a std::string is required, since two C strings cannot be joined with +.
      return std::string("AmmoConverted ") + (e.team == Team::A ? "A " : "B ") + std::to_string(e.amount);
    }
  };
  return std::visit(Visitor{}, event);
}

std::vector<std::string> events(const GameState& game) {
  std::vector<std::string> out;
  // back() on an empty list is undefined, so a recorder without turns yields no events.
  if (game.recorder.turns().empty()) return out;
  for (const game::Event& e : game.recorder.turns().back()) out.push_back(event_text(e));
  return out;
}

void clear_events(GameState& game) { game.recorder.new_turn(); }

}  // namespace velim::game::fixture
