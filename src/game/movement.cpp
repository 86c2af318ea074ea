/*
 * Carries out one builder bot step in two phases: checks that throw through fault, then the
 * updates. A bot's place is stored twice, in its own position and in its tile's builder_bot, and
 * both change here together, as state_problems expects.
 */
#include "game/movement.h"

#include "game/events.h"
#include "game/fault.h"

namespace velim::game {

void move_builder_bot(GameState& game, uint32_t id, Pos target) {
  Entity* bot = entity(game, id);
  if (bot == nullptr) fault("unknown builder bot id ", id);
  if (bot->kind != EntityKind::BUILDER_BOT) fault("id " + std::to_string(id) + " is not a builder bot");
  if (bot->position == target) fault("builder bot " + std::to_string(id) + " moved to its current position");
  game_map::GameMap& map = game.game_map;
  if (!map.in_bounds(bot->position)) fault("builder bot position out of bounds: ", bot->position);
  if (!map.in_bounds(target)) fault("target position out of bounds: ", target);
  game_map::Tile& to = map.tile(target);
  if (!is_passable(to, game.entities)) fault("target tile is not passable");
  // A second move in one round would break the one-step-per-round rule; it
  // is refused here, before any tile changes.
  if (bot->move_cooldown != 0) fault("builder bot " + std::to_string(id) + " moved with its move cooldown running");

  // The old tile is found through bot->position, so it must be cleared before the position is
  // overwritten. If target were the current tile, the reset would erase the id just written; the
  // equality check above rules that out.
  to.builder_bot = id;
  map.tile(bot->position).builder_bot.reset();
  bot->position = target;
  bot->move_cooldown = kMoveCooldown;
  game.recorder.append(game::UnitMoved{id, target});
  game.recorder.append(game::MoveCooldownSet{id, kMoveCooldown});
}

}  // namespace velim::game
