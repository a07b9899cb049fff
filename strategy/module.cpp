// The Trevalle extension module: its start-up and its table of functions.
#include <Python.h>

#include "frame/entry.hpp"
#include "frame/module_frame.hpp"
#include "strategy/builtins.hpp"
#include "strategy/functions.hpp"

namespace trevalle {

frame::Slots<Builtin> g_builtins;
frame::Slots<Function> g_function_objects;

namespace {

FRAME_ROWS_NAMES(kBuiltinNames, TREVALLE_BUILTINS);
FRAME_ROWS_METHODS(g_functions, TREVALLE_FUNCTIONS);

int body(PyObject*) noexcept {
  if (frame::import_and_bind("Wheelkeep", "Wheelkeep") < 0) return FAIL_INIT();
  if (frame::import_and_bind("time", "time") < 0) return FAIL_INIT();
  if (frame::import_from_and_bind("datetime", "datetime") < 0) return FAIL_INIT();
  if (frame::import_and_bind("os", "os") < 0) return FAIL_INIT();
  if (frame::import_and_bind("Ratiomill", "Ratiomill") < 0) return FAIL_INIT();
  if (frame::import_and_bind("json", "json") < 0) return FAIL_INIT();
  if (frame::import_and_bind("Trendpane", "Trendpane") < 0) return FAIL_INIT();
  if (frame::bind_functions(g_functions, g_function_objects.objects) < 0) return FAIL_INIT();
  return 0;
}

const frame::ModuleSpec kSpec = {"Trevalle", kBuiltinNames, g_builtins.objects, body};

}  // namespace

// Indexes without a range check: `which` must be a real function, as `kCount` would give the null
// end row.
const PyMethodDef& function_def(Function which) noexcept {
  return g_functions[static_cast<int>(which)];
}

}  // namespace trevalle

// The interpreter finds this symbol by name, so the part after `PyInit_` must stay equal to the
// module's name.
PyMODINIT_FUNC PyInit_Trevalle(void) {
  return frame::init(&trevalle::kSpec);
}
