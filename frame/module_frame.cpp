/*
 * Creates and starts the one module of this shared library in two phases: create makes an empty
 * module object from the import spec, and exec records it, prepares constants and builtins, then
 * runs the module body. The recorded module and its namespace are process-wide globals, which the
 * lookup and binding helpers work on. A failed start-up clears both, and lookup then refuses until
 * a new import records a module again. init has to come first, because exec reads the ModuleSpec
 * it stores.
 */
#include "frame/module_frame.hpp"

#include <cstring>

#include "frame/constants.hpp"
#include "frame/traceback.hpp"

namespace frame {
namespace {

// Process-wide state of this shared library's module (not per module object).
const ModuleSpec* g_spec = nullptr;
PyObject* g_module = nullptr;    // strong; recorded by start-up, cleared when it fails
PyObject* g_globals = nullptr;   // strong; the recorded module's namespace
PyObject* g_builtins = nullptr;  // strong
PyObject* g_print = nullptr;     // strong; taken at the first message
PyObject* g_name = nullptr;      // strong; the module name as str
// -1 until the first import, then the ID of the interpreter that claimed the module; a failed
// start-up does not reset it.
int64_t g_interpreter = -1;
// Where the module's own start-up work failed, when it said (FAIL_INIT).
const char* g_failure_file = nullptr;
int g_failure_line = 0;

// The globals hold objects of one interpreter, so a second one must not be handed them.
int create_check_interpreter() noexcept {
  const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_interpreter == -1) {
    g_interpreter = current;
    return current == -1 ? -1 : 0;
  }
  if (current != g_interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return -1;
  }
  return 0;
}

// Copies spec.<from> into the namespace as <to>; a missing attribute is skipped.
int copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                        bool allow_none) noexcept {
  Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
  if (!value) {
    // Only a missing attribute is forgiven; any other error stops the import.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
  }
  // A None search path means the module is no package, and setting __path__ at all would make it
  // look like one.
  if (!allow_none && value.get() == Py_None) return 0;
  return PyDict_SetItemString(dict, to, value.get());
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
  if (create_check_interpreter() < 0) return nullptr;
  // A repeated import gets the recorded module back, and exec returns at once for it, so the body
  // does not run twice.
  if (g_module != nullptr) return Py_NewRef(g_module);
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* dict = PyModule_GetDict(module.get());  // borrowed
  if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
      copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
      copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
      copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0) {
    return nullptr;
  }
  return module.release();
}

// Warns when the running interpreter is not the one the module was built for.
int check_version() noexcept {
  char compiled[5];
  PyOS_snprintf(compiled, sizeof compiled, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
  const char* running = Py_GetVersion();
  // Four characters are the whole of a version such as 3.12, so a running 3.12.4 matches and
  // 3.13.0 does not.
  if (std::strncmp(running, compiled, 4) == 0) return 0;
  char runtime[5] = {};
  int dots = 0;
  // Keeps major and minor only: 3.13.0 fills the four places, 3.9.1 ends at its second dot. The
  // fifth byte stays zero and ends the text.
  for (int i = 0; i < 4 && running[i] != '\0'; ++i) {
    const char c = running[i];
    if (c == '.') {
      if (++dots == 2) break;
    } else if (c < '0' || c > '9') {
      break;
    }
    runtime[i] = c;
  }
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                compiled, g_spec->name, runtime);
  // Returns -1 when the host's filters turn the warning into an error, which fails the import;
  // otherwise start-up goes on.
  return PyErr_WarnEx(nullptr, message, 1);
}

int resolve_builtins() noexcept {
  for (int i = 0; g_spec->builtin_names[i] != nullptr; ++i) {
    Ref name = Ref::steal(PyUnicode_InternFromString(g_spec->builtin_names[i]));
    if (!name) return -1;
    PyObject* found = PyObject_GetAttr(g_builtins, name.get());
    if (found == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
      PyErr_Clear();
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
      return -1;
    }
    // A start-up after a failed one may find the slot filled; the old reference is dropped once
    // the new one is in place.
    Py_XSETREF(g_spec->builtin_slots[i], found);
  }
  return 0;
}

int enter_in_sys_modules(PyObject* module) noexcept {
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  PyObject* present = PyDict_GetItemWithError(modules, g_name);
  // An entry already under the name is left alone, even if it is another object.
  if (present != nullptr) return 0;
  if (PyErr_Occurred()) return -1;
  return PyDict_SetItem(modules, g_name, module);
}

// The name, the builtins, print and the constants do not depend on the failed module, so they stay
// for the next attempt.
void forget_module() noexcept {
  Py_CLEAR(g_module);
  Py_CLEAR(g_globals);
}

int exec(PyObject* module) noexcept {
  const char* name = g_spec->name;
  int line = 0;
  if (g_module != nullptr) {
    if (g_module == module) return 0;
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 name);
    return -1;
  }
  g_failure_file = nullptr;
  // Nothing is recorded yet, so this failure takes the exit that forgets nothing.
  if (check_version() < 0) goto before_record;

  // Recorded before the steps below because they, and functions the body calls, read these globals
  // while start-up still runs.
  g_module = Py_NewRef(module);
  g_globals = Py_NewRef(PyModule_GetDict(module));
  if (g_name == nullptr) {
    g_name = PyUnicode_InternFromString(name);
    if (g_name == nullptr) {
      line = __LINE__;
      goto failed;
    }
  }
  if (g_builtins == nullptr) {
    g_builtins = PyImport_AddModule("builtins");  // borrowed
    if (g_builtins == nullptr) {
      line = __LINE__;
      goto failed;
    }
    Py_INCREF(g_builtins);
  }
  if (PyObject_SetAttrString(module, "__builtins__", g_builtins) < 0) {
    line = __LINE__;
    goto failed;
  }
  if (Constant::make_all() < 0) {
    line = __LINE__;
    goto failed;
  }
  if (enter_in_sys_modules(module) < 0) {
    line = __LINE__;
    goto failed;
  }
  if (resolve_builtins() < 0) {
    line = __LINE__;
    goto failed;
  }
  // Runs after the constants and builtin slots are made, so the body can use both.
  if (g_spec->body(module) < 0) {
    line = __LINE__;
    goto failed;
  }
  {
    // The block ends the scope of `test` before the label, since a goto may not jump into the
    // scope of an initialised variable.
    Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItemString(g_globals, "__test__", test.get()) < 0) {
      line = __LINE__;
      goto failed;
    }
  }
  return 0;

failed:
  {
    char init_name[128];
    PyOS_snprintf(init_name, sizeof init_name, "init %s", name);
    // A place reported through start_up_failed_at wins over the line noted here, so the traceback
    // points at the step in the body that failed.
    if (g_failure_file != nullptr) {
      add_traceback_named(init_name, g_failure_file, g_failure_line);
    } else {
      add_traceback_named(init_name, __FILE__, line);
    }
    forget_module();
    return -1;
  }
before_record:
  if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "init %s", name);
  return -1;
}

PyMethodDef g_no_methods[] = {{nullptr, nullptr, 0, nullptr}};
// Having slots selects multi-phase initialisation: the interpreter calls create with the import
// spec, then exec with the module it returned.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create)},
    {Py_mod_exec, reinterpret_cast<void*>(exec)},
    {0, nullptr},
};
PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, g_no_methods, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a module. The ModuleSpec is kept by pointer, so it must outlive
// every use of the module.
PyObject* init(const ModuleSpec* spec) noexcept {
  g_spec = spec;
  g_definition.m_name = spec->name;
  return PyModuleDef_Init(&g_definition);
}

// Borrowed; null before exec records a module and again after a failed start-up.
PyObject* module() noexcept {
  return g_module;
}
PyObject* globals() noexcept {
  return g_globals;
}
PyObject* builtins() noexcept {
  return g_builtins;
}
const char* module_name() noexcept {
  return g_spec != nullptr ? g_spec->name : "?";
}

// Returns -1 so that the body can report the place and fail in one return statement. Only the
// pointer to `file` is kept.
int start_up_failed_at(const char* file, int line) noexcept {
  g_failure_file = file;
  g_failure_line = line;
  return -1;
}

// The constant false lets may_run return this call's result directly.
bool refuse_after_failed_start_up() noexcept {
  PyErr_Format(PyExc_RuntimeError,
               "the start-up of module '%s' failed, so its functions cannot run; import the "
               "module again and use the functions of the new import",
               module_name());
  return false;
}

Ref lookup(PyObject* name) noexcept {
  if (g_globals == nullptr) {
    refuse_after_failed_start_up();
    return Ref();
  }
  PyObject* found = PyDict_GetItemWithError(g_globals, name);  // borrowed
  if (found != nullptr) return Ref::borrow(found);
  // Null with an exception set is a failed lookup, not an absent name, so it must not fall through
  // to the builtins.
  if (PyErr_Occurred()) return Ref();
  Ref builtin = Ref::steal(PyObject_GetAttr(g_builtins, name));
  if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return builtin;
}

// `owner` keeps the object alive while the attribute is read, as that can run code that rebinds
// the name.
Ref lookup_attr(PyObject* name, PyObject* attr) noexcept {
  Ref owner = lookup(name);
  if (!owner) return owner;
  return Ref::steal(PyObject_GetAttr(owner.get(), attr));
}

int print_message(PyObject* text) noexcept {
  // Taken once and kept, so replacing builtins.print after the first message has no effect here.
  if (g_print == nullptr) {
    g_print = PyObject_GetAttrString(g_builtins, "print");
    if (g_print == nullptr) return -1;
  }
  Ref result = Ref::steal(PyObject_CallOneArg(g_print, text));
  return result ? 0 : -1;
}

// Needs a recorded module, as do the binding functions below: they use g_globals directly.
int bind_in_namespace(const char* name, PyObject* obj) noexcept {
  return PyDict_SetItemString(g_globals, name, obj);
}

// The function objects point into `table`, which must therefore outlive them; `keep` needs a slot
// for each entry before the null one.
int bind_functions(PyMethodDef* table, PyObject** keep) noexcept {
  for (int i = 0; table[i].ml_name != nullptr; ++i) {
    Ref function = Ref::steal(PyCFunction_NewEx(&table[i], nullptr, g_name));
    if (!function || PyDict_SetItemString(g_globals, table[i].ml_name, function.get()) < 0) {
      return -1;
    }
    Py_XSETREF(keep[i], function.release());
  }
  return 0;
}

int import_and_bind(const char* name, const char* bound_as) noexcept {
  Ref name_object = Ref::steal(PyUnicode_InternFromString(name));
  if (!name_object) return -1;
  // Without a fromlist, a dotted name yields its top package: importing a.b binds a.
  Ref imported = Ref::steal(
      PyImport_ImportModuleLevelObject(name_object.get(), g_globals, nullptr, nullptr, 0));
  if (!imported) return -1;
  return PyDict_SetItemString(g_globals, bound_as, imported.get());
}

int import_from_and_bind(const char* module_name_text, const char* name) noexcept {
  Ref module_name_object = Ref::steal(PyUnicode_InternFromString(module_name_text));
  Ref name_object = Ref::steal(PyUnicode_InternFromString(name));
  if (!module_name_object || !name_object) return -1;
  // A non-empty fromlist makes the import return the named module itself, a.b and not a.
  Ref fromlist = Ref::steal(PyTuple_Pack(1, name_object.get()));
  if (!fromlist) return -1;
  Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(module_name_object.get(), g_globals,
                                                             nullptr, fromlist.get(), 0));
  if (!imported) return -1;
  Ref value = Ref::steal(PyObject_GetAttr(imported.get(), name_object.get()));
  if (!value) {
    // Reported as an ImportError, as a from-import statement does; other errors pass unchanged.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", name_object.get());
    }
    return -1;
  }
  return PyDict_SetItem(g_globals, name_object.get(), value.get());
}

}  // namespace frame
