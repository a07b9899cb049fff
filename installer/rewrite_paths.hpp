// The two ways a page is rewritten (page_rewrite.cpp chooses): through a
// temporary file that replaces it in one step, or, where that cannot be
// done, in place. And our temporary files: how they are named, and how the
// ones a dead process left are found and removed.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace installer {

// What the page is and where it lives, read once per rewrite. All strong.
struct Page {
  frame::Ref path;    // the real path (a symbolic link followed)
  frame::Ref status;  // its os.stat()
  frame::Ref folder;  // os.path.split(path)
  frame::Ref name;
  frame::Ref pid;       // os.getpid()
  frame::Ref encoding;  // the encoding the page was read in (text_file.hpp)
};

enum class Replaced {
  kDone,
  kImpossible,  // the folder takes no new file, or the page cannot be replaced
  kFailed,
};

// Writes the pieces to a new temporary file beside the page, with the
// page's permission bits (and, where the process may, its owner and group),
// and replaces the page with it. On kImpossible and kFailed the exception is
// set, the page is as it was and the temporary file is gone.
Replaced rewrite_through_temp(const Page& page, PyObject* pieces) noexcept;

// Rewrites the page's own file: write, truncate, flush, fsync. The old bytes
// are kept until the new content is complete and written back if writing
// fails. `why` is the failure that ruled out the other way; it is named in a
// note on the exception when this way fails too. 0, or -1 with an exception.
int rewrite_in_place(const Page& page, PyObject* pieces, PyObject* why) noexcept;

// How that note begins: the insertion functions show this note, and no other
// note an exception may carry, after the error in their printed message.
#define INSTALLER_IN_PLACE_NOTE "the page could not be replaced through a temporary file"

// Calls `file.<write>(content)`, cuts the file there when `cut`, flushes,
// fsyncs and closes it: afterwards the content is on the disk. 0 or -1.
int write_durably(PyObject* file, PyObject* write, PyObject* content, bool cut) noexcept;

// New reference: a fresh temporary path for the page:
// "<folder>/.<name>.<pid>.<n>.tmp".
frame::Ref temp_path(const Page& page) noexcept;

// Removes one of our temporary files: new reference to os.remove's answer,
// null with its exception set. While another process holds it open
// (Windows) the removal is tried again for a moment (busy_files.hpp). It may
// carry the read-only attribute, which it takes from a read-only page and
// which makes Windows refuse to delete it: then it is made writable and
// removed again.
frame::Ref remove_temp_file(PyObject* path) noexcept;

// New reference: a list of (path, process number) for each file beside the
// page named as one of our temporary files, with the number in its name.
frame::Ref temp_files(const Page& page) noexcept;

// Removes the temporary files of this page that a process which is gone
// left behind (a crash or a kill during a rewrite). Only files named as ours
// whose process provably no longer runs are touched; anything doubtful stays.
// 0, or -1 when interrupted (an ordinary failure only ends the clean-up).
int remove_stray_temps(const Page& page) noexcept;

}  // namespace installer
