#include "frame/traceback.hpp"

#include <frameobject.h>  // PyFrame_New

#include "frame/module_frame.hpp"
#include "frame/ref.hpp"

namespace frame {
namespace {

// The source file as the entry shows it: its folder and name with a `/`
// between ("strategy/dozens.cpp"), whatever path and separator the compiler
// wrote. Longer names are cut.
void short_file(const char* file, char (&out)[128]) noexcept {
  const char* last = nullptr;
  const char* before_last = nullptr;
  for (const char* p = file; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') {
      before_last = last;
      last = p;
    }
  }
  const char* from = before_last != nullptr ? before_last + 1 : file;
  size_t i = 0;
  for (; from[i] != '\0' && i + 1 < sizeof out; ++i) out[i] = from[i] == '\\' ? '/' : from[i];
  out[i] = '\0';
}

}  // namespace

void add_traceback_named(const char* full_name, const char* file, int line) noexcept {
  if (!PyErr_Occurred()) return;
  // The entry's code object and frame are made with the failure set aside, so
  // that a failure to make them cannot replace the exception being reported.
  PyObject* type;
  PyObject* value;
  PyObject* tb;
  PyErr_Fetch(&type, &value, &tb);
  char shown_file[128];
  short_file(file, shown_file);
  Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(shown_file, full_name, line)));
  Ref frame_object;
  if (code) {
    PyObject* namespace_dict = globals();
    Ref scratch;
    if (namespace_dict == nullptr) {
      scratch = Ref::steal(PyDict_New());
      namespace_dict = scratch.get();
    }
    if (namespace_dict != nullptr) {
      frame_object = Ref::steal(reinterpret_cast<PyObject*>(
          PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                      namespace_dict, nullptr)));
    }
  }
  PyErr_Restore(type, value, tb);  // steals all three; drops any failure from above
  if (frame_object) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame_object.get()));
}

void add_traceback(const char* function, const char* file, int line) noexcept {
  if (function == nullptr) return;
  char full_name[256];
  PyOS_snprintf(full_name, sizeof full_name, "%s.%s", module_name(), function);
  add_traceback_named(full_name, file, line);
}

}  // namespace frame
