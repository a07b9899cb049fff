// The Trevalle extension module: its start-up and its table of functions.
#include <Python.h>

#include <iterator>

#include "frame/entry.hpp"
#include "frame/module_frame.hpp"
#include "strategy/builtins.hpp"
#include "strategy/functions.hpp"

namespace trevalle {

PyObject* g_builtins[static_cast<int>(Builtin::kCount)] = {};
PyObject* g_function_objects[static_cast<int>(Function::kCount)] = {};

namespace {

const char* const kBuiltinNames[] = {"open", "reversed", "min", "range", "round", "max", nullptr};

// In binding order; the order of `Function` follows it.
PyMethodDef g_functions[] = {
    {"read_data_from_file", FRAME_ONE_ARG(read_data_from_file), METH_O, nullptr},
    {"process_data", FRAME_ONE_ARG(process_data), METH_O, nullptr},
    {"get_dozen", FRAME_ONE_ARG(get_dozen), METH_O, nullptr},
    {"last_two_hit", FRAME_ONE_ARG(last_two_hit), METH_O, nullptr},
    {"first_two_dozens", FRAME_ONE_ARG(first_two_dozens), METH_O, kFirstTwoDozensDoc},
    {"FTW_Dozens", FRAME_FASTCALL(FTW_Dozens), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"Trevalle_Strategy", FRAME_FASTCALL(Trevalle_Strategy), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"Trevalle_Simulator", FRAME_FASTCALL(Trevalle_Simulator), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"Trevalle_Percentage", FRAME_FASTCALL(Trevalle_Percentage), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"Trevalle_Optimal_Base_Unit", FRAME_FASTCALL(Trevalle_Optimal_Base_Unit),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
static_assert(std::size(g_functions) == static_cast<size_t>(Function::kCount) + 1);

int body(PyObject*) noexcept {
  if (frame::import_and_bind("Wheelkeep", "Wheelkeep") < 0) return FAIL_INIT();
  if (frame::import_and_bind("time", "time") < 0) return FAIL_INIT();
  if (frame::import_from_and_bind("datetime", "datetime") < 0) return FAIL_INIT();
  if (frame::import_and_bind("os", "os") < 0) return FAIL_INIT();
  if (frame::import_and_bind("Ratiomill", "Ratiomill") < 0) return FAIL_INIT();
  if (frame::import_and_bind("json", "json") < 0) return FAIL_INIT();
  if (frame::import_and_bind("Trendpane", "Trendpane") < 0) return FAIL_INIT();
  if (frame::bind_functions(g_functions, g_function_objects) < 0) return FAIL_INIT();
  return 0;
}

const frame::ModuleSpec kSpec = {"Trevalle", kBuiltinNames, g_builtins, body};

}  // namespace

const PyMethodDef& function_def(Function which) noexcept {
  return g_functions[static_cast<int>(which)];
}

}  // namespace trevalle

PyMODINIT_FUNC PyInit_Trevalle(void) {
  return frame::init(&trevalle::kSpec);
}
