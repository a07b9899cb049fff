// The install at import: lock the page, read it, find where the entry goes
// and whether the list already offers it, insert, unlock. The page's bytes as
// read under the lock decide, so hosts that start together add one entry.
#include "installer/page_install.hpp"

#include "frame/constants.hpp"
#include "frame/ref.hpp"
#include "installer/already_listed.hpp"
#include "installer/html_comments.hpp"
#include "installer/insertion.hpp"
#include "installer/os_calls.hpp"
#include "installer/page_lock.hpp"
#include "installer/text_file.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kExists{"exists"};

// The index of the install's anchor line in `lines` (a tuple of exact str),
// or -1 when no line holds `anchor` (an exact str). An anchor inside a
// comment is not where the browser's list is: the entry would go into the
// comment, where it never counts, and so again at every start.
Py_ssize_t anchor_line(PyObject* lines, PyObject* anchor) noexcept {
  const Py_ssize_t count = PyTuple_GET_SIZE(lines);
  bool in_comment = false;
  Py_ssize_t first_anywhere = -1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* const line = PyTuple_GET_ITEM(lines, i);  // held by the tuple
    if (first_anywhere < 0 && find_in(line, anchor) >= 0) first_anywhere = i;
    if (holds_uncommented(line, anchor, in_comment)) return i;
  }
  return first_anywhere;
}

// The install's steps once the lock is held (or cannot be had). 0, or -1
// with an exception set.
int install_locked(PyObject* page, PyObject* code, PyObject* anchor, PyObject* value) noexcept {
  TextLines text;
  if (read_text_lines(nullptr, page, text) < 0) return -1;
  const Py_ssize_t at = anchor_line(text.lines.get(), anchor);
  if (at < 0) return print_not_found(anchor);
  const int listed = list_offers(text.lines.get(), at, value);
  if (listed != 0) return listed < 0 ? -1 : 0;
  return insert_at(nullptr, page, text, at, code, 0);
}

}  // namespace

int install_option(PyObject* page, PyObject* code, PyObject* anchor, PyObject* value) noexcept {
  // Without a page there is nothing to guard, and no lock file is made in a
  // folder that holds none: the reading reports the missing page. A link to
  // no file is no page either (its lock would go beside a file that is not
  // there, perhaps into a folder that is not there).
  Ref there = call_os_path(kExists, &page, 1);
  const int exists = there ? PyObject_IsTrue(there.get()) : -1;
  if (exists < 0) return report_failure(nullptr);
  PageLock lock;
  const Locked locked = exists ? take_page_lock(page, lock) : Locked::kUnguarded;
  if (locked == Locked::kFailed) return report_failure(nullptr);
  int result = install_locked(page, code, anchor, value);
  if (locked == Locked::kHeld && release_page_lock(lock) < 0) return -1;
  if (result < 0) result = report_failure(nullptr);
  return result;
}

}  // namespace installer
