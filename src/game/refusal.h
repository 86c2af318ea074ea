// Why the rules refuse what a unit asked for. The rules answer with a code;
// the Controller turns each code into the exact text a bot reads.
#pragma once

#include <cstdint>

namespace velim::game {

enum class Refusal : uint8_t {
  NONE = 0,  // allowed
  // The acting unit and what it sees.
  UNKNOWN_ID,
  UNKNOWN_UNIT,  // the same, where the action names the acting unit itself
  NOT_A_UNIT,
  POSITION_OUT_OF_VISION,
  ENTITY_OUT_OF_VISION,
  // Moving and building.
  NOT_CARDINAL,
  CANNOT_MOVE,
  CANNOT_BUILD,
  CANNOT_DESTROY,
  CANNOT_SPAWN,
  // Ammo.
  NOT_A_CORE,
  CANNOT_CONVERT,
  // Fighting and repair.
  LAUNCHER_FIRES,  // a launcher launches; it does not fire
  UNIT_CANNOT_FIRE,
  CANNOT_FIRE,
  CANNOT_HEAL,
  NOT_A_GUNNER,
  ROTATE_SAME,
  CANNOT_ROTATE,
  ROTATE_TITANIUM,
  NOT_A_LAUNCHER,
  NOT_A_TURRET,
  CANNOT_LAUNCH,
  // The match.
  NO_CORE,
};

}  // namespace velim::game
