// The extension-module frame shared by both modules: definition, start-up,
// process-wide state, module-level name lookup, console messages.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace frame {

// What one extension module tells the frame about itself. One per shared
// library; the frame keeps its process-wide state in static storage.
struct ModuleSpec {
  const char* name;                  // "Trevalle"
  const char* const* builtin_names;  // builtins resolved at start-up, nullptr-terminated
  PyObject** builtin_slots;          // where each resolved builtin is kept (strong refs)
  // The module's own start-up work after the builtins are resolved: imports,
  // function binding, module body. 0, or -1 with an exception set (through
  // FAIL_INIT, for the entry "init <name>" to name the failing statement).
  int (*body)(PyObject* module);
};

// Hands the interpreter the module definition; the only work of PyInit_<name>.
PyObject* init(const ModuleSpec* spec) noexcept;

// Borrowed: the recorded module object, its namespace and the builtins module;
// nullptr before start-up.
PyObject* module() noexcept;
PyObject* globals() noexcept;
PyObject* builtins() noexcept;
const char* module_name() noexcept;

// Records `file`:`line` as the place where the module's start-up work
// failed, for its "init <name>" traceback entry. Always -1.
int start_up_failed_at(const char* file, int line) noexcept;

// Raises RuntimeError: the module's start-up failed, so its functions cannot
// run (frame/entry.hpp). Always false.
bool refuse_after_failed_start_up() noexcept;

// New reference: a module-level name looked up now, in the namespace and
// then in the builtins; NameError "name '%U' is not defined" otherwise.
Ref lookup(PyObject* name) noexcept;

// New reference: `module.attr` where `module` is the module-level name `name`.
Ref lookup_attr(PyObject* name, PyObject* attr) noexcept;

// Prints `text` through the interpreter's builtin print (taken from the
// builtins at the first message). 0, or -1 with an exception set.
int print_message(PyObject* text) noexcept;

// Binds `obj` under `name` in the module namespace. 0 or -1.
int bind_in_namespace(const char* name, PyObject* obj) noexcept;

// Creates the module functions of `table` (nullptr-terminated) as built-in
// function objects with the module's name and binds each in table order.
// Each created object is also kept in `keep` (same length as the table,
// strong refs) so a function can recognise its own siblings by identity.
int bind_functions(PyMethodDef* table, PyObject** keep) noexcept;

// Imports `name` absolutely with the module namespace as the importer's
// globals and binds it under `bound_as`. 0 or -1.
int import_and_bind(const char* name, const char* bound_as) noexcept;

// `from module import name`, bound as `name`; ImportError "cannot import name %S"
// when the module lacks it. 0 or -1.
int import_from_and_bind(const char* module, const char* name) noexcept;

}  // namespace frame

// In a module's start-up work: `if (x < 0) return FAIL_INIT();`.
#define FAIL_INIT() ::frame::start_up_failed_at(__FILE__, __LINE__)
