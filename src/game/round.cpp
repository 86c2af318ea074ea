#include "game/round.h"

#include "game/distribute.h"
#include "game/fault.h"

namespace velim::game {

namespace {

void pay_passive_income(GameState& game) {
  if ((game.round & 3) != 3) return;
  for (TeamState& t : game.teams) t.titanium += kPassiveIncome;
}

// What bots wrote this round becomes readable next round; pending keeps its
// values, so a slot is published again every round until overwritten.
void commit_team_stores(GameState& game) {
  for (TeamState& t : game.teams) t.store_committed = t.store_pending;
}

void record_round_stats(GameState& game) {
  game.recorder.append(game::RoundStats(team_record(game.teams[0]), team_record(game.teams[1])));
}

}  // namespace

void tick_cooldowns(GameState& game) {
  for (uint32_t id : game.unit_order) {
    Entity* e = entity(game, id);
    if (e == nullptr) fault("unit_order contains unknown id ", id);
    if (!takes_turns(e->kind)) fault("unit_order contains non-unit id ", id);
    if (e->action_cooldown > 0) --e->action_cooldown;
    if (e->move_cooldown > 0) --e->move_cooldown;
  }
  for (uint32_t id : game.harvesters) {
    Entity* e = entity(game, id);
    if (e == nullptr) fault("harvesters contains unknown id ", id);
    if (e->kind != EntityKind::HARVESTER) fault("harvesters contains non-harvester id ", id);
    if (e->timer > 0) --e->timer;
  }
}

void end_round(GameState& game) {
  distribute(game);
  tick_cooldowns(game);
  pay_passive_income(game);
  commit_team_stores(game);
  record_round_stats(game);
  ++game.round;
#ifndef NDEBUG
  // Debug builds verify the whole state once per round.
  if (const std::string problems = state_problems(game); !problems.empty()) {
    throw InternalError("game state inconsistent after round end:\n" + problems);
  }
#endif
}

namespace {

Outcome decide(GameState& game) {
  const bool a = owns_core(game, Team::A);
  const bool b = owns_core(game, Team::B);
  if (a != b) {
    const Team won = a ? Team::A : Team::B;
    // A team that resigned one of several cores plays on; should it go on to
    // win, its resignation is not how the match was decided.
    const bool loser_resigned = game.teams[team_index(won == Team::A ? Team::B : Team::A)].resigned;
    return Outcome{won, loser_resigned ? "resigned" : "core_destroyed"};
  }
  if (a && b && game.round <= kRoundLimit - 1) return Outcome{std::nullopt, "timeout"};

  const TeamState& ta = game.teams[0];
  const TeamState& tb = game.teams[1];
  if (ta.titanium_collected != tb.titanium_collected) {
    return Outcome{ta.titanium_collected > tb.titanium_collected ? Team::A : Team::B, "titanium_collected"};
  }
  int64_t harvesters[kTeamNb] = {0, 0};
  for (uint32_t id : game.harvesters) {
    if (const Entity* e = entity(game, id)) ++harvesters[team_index(e->team)];
  }
  if (harvesters[0] != harvesters[1]) {
    return Outcome{harvesters[0] > harvesters[1] ? Team::A : Team::B, "harvesters"};
  }
  if (ta.titanium != tb.titanium) return Outcome{ta.titanium > tb.titanium ? Team::A : Team::B, "titanium_stored"};
  return Outcome{game.random.coin_flip() ? Team::A : Team::B, "coinflip"};
}

}  // namespace

Outcome winner(GameState& game) {
  Outcome outcome = decide(game);
  // The message belongs to an ending by resignation. A team that resigned
  // one of several cores and played on reports none when the match ends
  // some other way; when both teams resigned, the tie-breaks decide and the
  // last message stored still says how the match ended.
  const bool both_resigned = game.teams[0].resigned && game.teams[1].resigned;
  if (outcome.condition != "resigned" && !both_resigned) game.resign_message.reset();
  return outcome;
}

void record_resignation(GameState& game, Team team, std::optional<std::string> message) {
  game.resigned = team;
  game.teams[team_index(team)].resigned = true;
  game.resign_message = std::move(message);
}

}  // namespace velim::game
