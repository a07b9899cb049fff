// Rewriting a page whole without ever leaving a half-written file where it
// can be helped: through a temporary file and os.replace, or in place when
// the folder takes no new file or the page cannot be replaced.
#include "frame/constants.hpp"
#include "frame/exception_note.hpp"
#include "frame/traceback.hpp"
#include "installer/os_calls.hpp"
#include "installer/rewrite_paths.hpp"
#include "installer/text_file.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {
const Constant kRealpath{"realpath"};
const Constant kSplit{"split"};
const Constant kStat{"stat"};
const Constant kGetpid{"getpid"};
const Constant kAppendMode{"a"};
const Constant kTruncate{"truncate"};
const Constant kFlush{"flush"};
const Constant kFileno{"fileno"};
const Constant kFsync{"fsync"};
}  // namespace

int write_durably(PyObject* file, PyObject* write, PyObject* content, bool cut) noexcept {
  Ref written = Ref::steal(PyObject_CallMethodOneArg(file, write, content));
  if (!written) return -1;
  if (cut) {
    Ref cut_there = call_method(file, kTruncate);
    if (!cut_there) return -1;
  }
  Ref flushed = call_method(file, kFlush);
  if (!flushed) return -1;
  Ref descriptor = call_method(file, kFileno);
  if (!descriptor) return -1;
  PyObject* fd = descriptor.get();
  Ref synced = call_os(kFsync, &fd, 1);
  if (!synced) return -1;
  Ref closed = call_method(file, kClose);
  return closed ? 0 : -1;
}

int rewrite_lines(const char* function, PyObject* file_path, PyObject* pieces,
                  PyObject* encoding) noexcept {
  Page page;
  page.encoding = Ref::borrow(encoding);
  // Through a symbolic link the linked file is rewritten and the link stays.
  page.path = call_os_path(kRealpath, &file_path, 1);
  if (!page.path) return FAIL_INT(function);
  PyObject* path = page.path.get();

  // Replacing a file needs only a writable folder, rewriting it needs a
  // writable file. Opening it for appending changes nothing and fails, with
  // the error a rewrite would give, on a file the user may not write, which
  // then stays as it is. The path as given, so that the error names it.
  {
    Ref probe = open_file(file_path, kAppendMode);
    if (!probe) return FAIL_INT(function);
    Ref closed = call_method(probe.get(), kClose);
    if (!closed) return FAIL_INT(function);
  }
  page.status = call_os(kStat, &path, 1);
  if (!page.status) return FAIL_INT(function);
  if (refuse_special_file(path, page.status.get()) < 0) return FAIL_INT(function);
  Ref parts = call_os_path(kSplit, &path, 1);
  if (!parts) return FAIL_INT(function);
  if (!PyTuple_Check(parts.get()) || PyTuple_GET_SIZE(parts.get()) != 2) {
    PyErr_SetString(PyExc_TypeError, "os.path.split() did not return a pair");
    return FAIL_INT(function);
  }
  page.folder = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 0));
  page.name = Ref::borrow(PyTuple_GET_ITEM(parts.get(), 1));
  page.pid = call_os(kGetpid, nullptr, 0);
  if (!page.pid) return FAIL_INT(function);

  if (remove_stray_temps(page) < 0) return FAIL_INT(function);
  switch (rewrite_through_temp(page, pieces)) {
    case Replaced::kDone:
      return 0;
    case Replaced::kFailed:
      return FAIL_INT(function);
    case Replaced::kImpossible:
      break;
  }
  Ref why = Ref::steal(PyErr_GetRaisedException());
  if (rewrite_in_place(page, pieces, why.get()) < 0) return FAIL_INT(function);
  return 0;
}

}  // namespace installer
