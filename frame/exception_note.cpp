/*
 * Takes the pending exception out of the error state, since calls into the interpreter need that
 * clear, gives it the formatted note and puts the same object back.
 */
#include "frame/exception_note.hpp"

#include <cstdarg>

#include "frame/ref.hpp"

namespace frame {

void note_pending(const char* format, ...) noexcept {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return;
  va_list va;
  va_start(va, format);
  Ref note = Ref::steal(PyUnicode_FromFormatV(format, va));
  va_end(va);
  if (note) {
    Ref added = Ref::steal(PyObject_CallMethod(exc, "add_note", "O", note.get()));
    if (!added) PyErr_Clear();
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);  // steals
}

}  // namespace frame
