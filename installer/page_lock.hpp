// The lock that makes the install's read, check and rewrite of a page one
// step across processes, so that two hosts starting at once do not both
// find the strategy missing and both add it: a file ".<page's name>.lock"
// beside the page (the file a symbolic link names), created exclusively,
// holding the number of the process that holds it, removed after.
//
// A lock whose process no longer runs (a crash or a kill during an install)
// is taken over, as our leftover temporary files are removed: by the
// process number it holds. One without a number, which a running holder
// writes at once, is taken over when it has stayed so for a second. A lock
// that a running process still holds after five seconds fails the install
// with TimeoutError, which the install reports as it reports its other
// failures: a line, and the page as it was.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace installer {

enum class Locked {
  kHeld,       // `lock` names our lock file, for release_page_lock
  kUnguarded,  // the folder takes no new file (read-only): nobody can lock there; nothing pending
  kFailed,     // exception set
};

// Takes the lock of the page `page` for this process, waiting while another
// running process holds it.
Locked take_page_lock(PyObject* page, frame::Ref& lock) noexcept;

// Removes our lock file `lock`. A pending exception stays the one reported;
// a lock that cannot be removed is left (it names this process, so once the
// process has ended the next install takes it over). 0, or -1 when
// interrupted with nothing else pending.
int release_page_lock(PyObject* lock) noexcept;

}  // namespace installer
