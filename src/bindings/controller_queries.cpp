// Controller queries: read-only methods under a shared borrow.
#include "bindings/controller_internal.h"

namespace velim::bindings {

namespace {

PyObject* get_id(Call& c) { return py_int(c.acting_id()); }

const MethodInfo METHODS[] = {
    {"get_id", "get_id($self)\n--\n\nThe acting entity's id; also after the entity is gone.", 0, 0, {}, get_id},
};

}  // namespace

const MethodTable QUERY_TABLE = {METHODS, static_cast<int>(sizeof(METHODS) / sizeof(METHODS[0]))};

}  // namespace velim::bindings
