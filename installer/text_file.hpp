// Text files as line lists. A page is read whole as bytes and decoded as
// UTF-8 when its bytes are UTF-8 (a byte-order mark stays, as the character
// it decodes to), otherwise in the interpreter's default text encoding, the
// one `open` uses (the system's ANSI code page on Windows); newlines are read
// universally, as `open` reads them. It is written back in the encoding it
// was read in, with platform line endings, so every character outside an
// inserted line keeps its bytes.
//
// `function` names the module function whose traceback entry a failure gets,
// at the failing statement; nullptr adds none.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace installer {

// A file's lines and the encoding they were read in. Both strong.
struct TextLines {
  frame::Ref lines;     // a tuple of exact str, each keeping its LF (the last may lack it)
  frame::Ref encoding;  // "utf-8", or None for the interpreter's default text encoding
};

// Reads `file_path` into `text`. 0, or -1 with an exception set. A path that
// names a FIFO, a device or a socket is refused before it is opened (opening
// a FIFO would wait for a writer forever).
int read_text_lines(const char* function, PyObject* file_path, TextLines& text) noexcept;

// Replaces the whole content of `file_path` by the str pieces of the list
// `pieces`, written one after the other in `encoding` (as read_text_lines
// gives it) (page_rewrite.cpp). 0, or -1 with an exception set.
int rewrite_lines(const char* function, PyObject* file_path, PyObject* pieces,
                  PyObject* encoding) noexcept;

// 0 when `status` (an os.stat result) is that of a regular file or a
// folder (which the caller's open then refuses in the interpreter's words);
// -1 with OSError naming `path` otherwise.
int refuse_special_file(PyObject* path, PyObject* status) noexcept;

}  // namespace installer
