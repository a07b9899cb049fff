// Renames and removals tried again while another process holds the file.
#include "installer/busy_files.hpp"

#include "installer/os_calls.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kWinerror{"winerror"};
const Constant kSleep{"sleep"};
const Constant kPause{0.01};
constexpr long kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr int kAttempts = 100;          // with kPause between them: a second

}  // namespace

bool file_is_busy() noexcept {
  return PyErr_ExceptionMatches(PyExc_PermissionError) && os_error_is(kWinerror, kSharingViolation);
}

Ref call_os_while_busy(const Constant& function, PyObject* const* args, size_t count) noexcept {
  // `time` is imported at the first refusal only: a call that succeeds, as
  // nearly every one does, asks nothing of it.
  Ref time;
  for (int attempt = 1;; ++attempt) {
    Ref result = call_os(function, args, count);
    if (result || attempt == kAttempts || !file_is_busy()) return result;
    PyObject* const refusal = PyErr_GetRaisedException();
    if (!time) time = Ref::steal(PyImport_ImportModule("time"));
    Ref slept = time ? Ref::steal(PyObject_CallMethodOneArg(time.get(), kSleep.get(), kPause.get()))
                     : Ref();
    if (!slept) {
      // An interrupt during the pause is the answer, else the refusal.
      keep_first_failure(refusal);
      return Ref();
    }
    Py_DECREF(refusal);
  }
}

}  // namespace installer
