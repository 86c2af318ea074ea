// The texts of the rules' refusals: what a bot reads for each code.
#include "bindings/controller_internal.h"

namespace velim::bindings {

// Maps each refusal code of the rules to fixed text that stays valid for the whole run, so callers
// may keep the pointer after the borrow ends. NONE breaks out of the switch and yields nullptr,
// which the Refusal struct reads as "nothing refused": refuse(Why::NONE) tests false,
// refuse(Why::CANNOT_HEAL) tests true. There is no default case, so a code without its own case
// would also come back as nullptr and lose its text. The k-prefixed texts come from the shared
// header, the others are spelled here. A caller wanting other words must test the code before
// calling, as can_fire does for launchers.
const char* refusal_text(game::Refusal code) {
  using game::Refusal;
  switch (code) {
    case Refusal::NONE:
      break;
    case Refusal::UNKNOWN_ID:
      return kUnknownId;
    case Refusal::UNKNOWN_UNIT:
      return kUnknownUnit;
    case Refusal::NOT_A_UNIT:
      return kNotAUnit;
    case Refusal::POSITION_OUT_OF_VISION:
      return kPositionOutOfVision;
    case Refusal::ENTITY_OUT_OF_VISION:
      return kEntityOutOfVision;
    case Refusal::NOT_CARDINAL:
      return "Cannot move diagonally: builder bots move only in cardinal directions (N/E/S/W)";
    case Refusal::CANNOT_MOVE:
      return "Cannot move";
    case Refusal::CANNOT_BUILD:
      return "Cannot build";
    case Refusal::CANNOT_DESTROY:
      return "Cannot destroy";
    case Refusal::CANNOT_SPAWN:
      return "Cannot spawn";
    case Refusal::NOT_A_CORE:
      return "Only the core can convert ammo";
    case Refusal::CANNOT_CONVERT:
      return "Cannot convert ammo";
    case Refusal::LAUNCHER_FIRES:
      return "Use launch() for launchers, not fire()";
    case Refusal::UNIT_CANNOT_FIRE:
      return "Unit cannot fire";
    case Refusal::CANNOT_FIRE:
      return "Cannot fire";
    case Refusal::CANNOT_HEAL:
      return "Cannot heal";
    case Refusal::NOT_A_GUNNER:
      return kNotAGunner;
    case Refusal::ROTATE_SAME:
      return "Rotate direction must be a different compass direction";
    case Refusal::CANNOT_ROTATE:
      return "Cannot rotate";
    case Refusal::ROTATE_TITANIUM:
      return "Not enough titanium to rotate";
    case Refusal::NOT_A_LAUNCHER:
      return "Unit is not a launcher";
    case Refusal::NOT_A_TURRET:
      return kNotATurret;
    case Refusal::CANNOT_LAUNCH:
      return "Cannot launch";
    case Refusal::NO_CORE:
      return "No core found";
  }
  return nullptr;
}

}  // namespace velim::bindings
