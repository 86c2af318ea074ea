#include "bindings/controller_internal.h"

namespace velim::bindings {

const MethodTable COMBAT_TABLE = {nullptr, 0};

}  // namespace velim::bindings
