// Text files as line lists, read and rewritten through the interpreter's own
// `open`, so that the default text encoding and the newline handling are the
// interpreter's: universal newlines on read, platform line endings on write.
//
// `function` names the module function whose traceback entry a failure gets,
// at the failing statement; nullptr adds none.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace installer {

// New reference: the list of the file's lines, each keeping its LF (the
// last one may lack it); an empty owner with an exception set on failure.
// A path that names a FIFO, a device or a socket is refused before it is
// opened (opening a FIFO would wait for a writer forever).
frame::Ref read_lines(const char* function, PyObject* file_path) noexcept;
inline frame::Ref read_lines(PyObject* file_path) noexcept {
  return read_lines(nullptr, file_path);
}

// The same lines as a tuple, which no code can change while we walk it.
frame::Ref read_lines_snapshot(const char* function, PyObject* file_path) noexcept;

// Replaces the whole content of `file_path` by the str pieces of the list
// `pieces`, written one after the other (page_rewrite.cpp). 0, or -1 with an
// exception set.
int rewrite_lines(const char* function, PyObject* file_path, PyObject* pieces) noexcept;

// 0 when `status` (an os.stat result) is that of a regular file or a
// folder (which the caller's open then refuses in the interpreter's words);
// -1 with OSError naming `path` otherwise.
int refuse_special_file(PyObject* path, PyObject* status) noexcept;

}  // namespace installer
