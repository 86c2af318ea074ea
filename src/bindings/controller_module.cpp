// The controller_mod module: holds the Controller class that bots receive.
// The runner creates this module itself in the calling interpreter; a host
// never imports it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef_Slot controller_mod_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef controller_mod_def = {
    PyModuleDef_HEAD_INIT,
    "controller_mod",
    nullptr,
    0,
    nullptr,
    controller_mod_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_controller_mod(void) { return PyModuleDef_Init(&controller_mod_def); }
