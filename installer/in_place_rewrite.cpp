// The way a page is rewritten when it cannot be replaced: its own file is
// written over, so its identity (owner, mode, hard links, a mount on it)
// stays. The old bytes are kept until the new content is complete, and put
// back when writing fails half-way (a full disk, an unencodable character).
#include "frame/constants.hpp"
#include "frame/exception_note.hpp"
#include "installer/os_calls.hpp"
#include "installer/rewrite_paths.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kReadBytes{"rb"};
const Constant kUpdateText{"r+"};
const Constant kUpdateBytes{"r+b"};
const Constant kRead{"read"};
const Constant kWrite{"write"};
const Constant kWritelines{"writelines"};

// New reference: the page's whole content as bytes.
Ref read_bytes(PyObject* path) noexcept {
  Ref file = open_file(path, kReadBytes);
  if (!file) return file;
  Ref content = call_method(file.get(), kRead);
  Ref closed = call_method(file.get(), kClose);
  if (!closed) content.reset();
  return content;
}

// Puts the old bytes back; true when that worked. Any failure is dropped:
// the failure being reported is the one that made this necessary.
bool put_back(PyObject* path, PyObject* old) noexcept {
  Ref file = open_file(path, kUpdateBytes);
  if (file && write_durably(file.get(), kWrite.get(), old, true) == 0) return true;
  PyErr_Clear();
  if (file) close_quietly(file.get());
  return false;
}

}  // namespace

int rewrite_in_place(const Page& page, PyObject* pieces, PyObject* why) noexcept {
  PyObject* path = page.path.get();
  Ref old = read_bytes(path);
  Ref file = old ? open_text_file(path, kUpdateText, page.encoding.get()) : Ref();
  if (!file) {
    frame::note_pending(INSTALLER_IN_PLACE_NOTE
                        " (%S), and it could not be "
                        "opened to be rewritten in place",
                        why);
    return -1;
  }
  if (write_durably(file.get(), kWritelines.get(), pieces, true) == 0) return 0;
  PyObject* error = PyErr_GetRaisedException();
  close_quietly(file.get());
  const bool restored = put_back(path, old.get());
  PyErr_SetRaisedException(error);  // steals
  frame::note_pending(
      INSTALLER_IN_PLACE_NOTE
      " (%S), so it was rewritten in "
      "place, which failed; %s",
      why,
      restored ? "its old content was written back" : "writing its old content back failed too");
  return -1;
}

}  // namespace installer
