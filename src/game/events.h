// How game records become replay events. Every mutation appends its events
// through the recorder at the moment it happens.
#pragma once

#include "game/game_state.h"
#include "game/recorder.h"

namespace velim::game {

// The replay's view of an entity record.
inline game::EntitySnapshot snapshot_of(const Entity& e) {
  game::EntitySnapshot s;
  s.id = e.id;
  s.kind = e.kind;
  s.team = e.team;
  s.direction = e.direction;
  s.holds_resource = e.held.has_value();
  s.position = e.position;
  s.hp = e.hp;
  s.max_hp = e.max_hp;
  s.action_cooldown = e.action_cooldown;
  s.move_cooldown = e.move_cooldown;
  s.timer = e.timer;
  return s;
}

inline void record_snapshot(GameState& game, const Entity& e) { game.recorder.append(snapshot_of(e)); }
inline void record_action_cooldown(GameState& game, const Entity& e) {
  game.recorder.append(game::ActionCooldownSet{e.id, e.action_cooldown});
}

}  // namespace velim::game
