// Text files as line lists, read and rewritten through the interpreter's own
// `open`, so that the default text encoding and the newline handling are the
// interpreter's: universal newlines on read, platform line endings on write.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace installer {

// New reference: the list of the file's lines, each keeping its LF (the
// last one may lack it); an empty owner with an exception set on failure.
frame::Ref read_lines(PyObject* file_path) noexcept;

// Replaces the whole content of `file_path` by the str pieces of the list
// `pieces`, written one after the other. The pieces go to a temporary file in
// the same folder, which then replaces the original in one step, so a failure
// at any point (a full disk, an unencodable character, an interrupt) leaves
// the original's bytes as they were and no temporary file behind. The new file
// keeps the original's permission bits. 0, or -1 with an exception set.
int rewrite_atomically(PyObject* file_path, PyObject* pieces) noexcept;

}  // namespace installer
