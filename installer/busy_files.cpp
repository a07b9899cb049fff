// Renames and removals tried again while another process holds the file.
#include "installer/busy_files.hpp"

#include "installer/clock.hpp"
#include "installer/os_calls.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kWinerror{"winerror"};
constexpr double kPauseSeconds = 0.01;
constexpr long kSharingViolation = 32;  // ERROR_SHARING_VIOLATION
constexpr int kAttempts = 100;          // with kPauseSeconds between them: a second

}  // namespace

bool file_is_busy() noexcept {
  return PyErr_ExceptionMatches(PyExc_PermissionError) && os_error_is(kWinerror, kSharingViolation);
}

Ref call_os_while_busy(const Constant& function, PyObject* const* args, size_t count) noexcept {
  // The clock is started at the first refusal only: a call that succeeds,
  // as nearly every one does, asks nothing of `time`.
  Clock clock;
  for (int attempt = 1;; ++attempt) {
    Ref result = call_os(function, args, count);
    if (result || attempt == kAttempts || !file_is_busy()) return result;
    PyObject* const refusal = PyErr_GetRaisedException();
    if ((attempt == 1 && clock.start() < 0) || clock.sleep(kPauseSeconds) < 0) {
      // An interrupt during the pause is the answer, else the refusal.
      keep_first_failure(refusal);
      return Ref();
    }
    Py_DECREF(refusal);
  }
}

}  // namespace installer
