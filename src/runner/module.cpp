// The velim_engine extension module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef_Slot velim_engine_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef velim_engine_def = {
    PyModuleDef_HEAD_INIT,
    "velim_engine",
    nullptr,
    0,
    nullptr,
    velim_engine_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_velim_engine(void) { return PyModuleDef_Init(&velim_engine_def); }
