// The lock that makes the install's read, check and rewrite of a page one
// step across processes, so that two hosts starting at once do not both
// find the strategy missing and both add it: a file ".<page's name>.lock"
// beside the page (the file a symbolic link names), created exclusively and
// kept open while it is held. It holds one line,
//
//     held <pid> <start> <created>
//
// the holder's process number, the mark of that process's start that the
// system gives it and no later process of that number (process_identity.hpp;
// "-" where the system does not tell it) and when the lock was made (ns
// since the epoch, the file's own time). Its release first turns "held"
// into "done".
//
// Only a regular file is ever read as a lock: it is opened without
// following a link and without waiting for a writer, and read up to a small
// bound. A lock is stale, and taken over at once, when it says "done", when
// its process has ended (a zombie included), when its number now belongs to
// a process that started later, or when it was made more than 30 s ago (an
// install holds it for the time of one rewrite of the page). A lock that
// says something else (a holder writes at once after creating it) is stale
// when it has stayed so for a second; a link, pipe or device in its place is
// stale at once; an empty folder there is removed, and one that holds files
// fails the install at once. A lock whose running holder keeps it for five
// seconds fails the install with TimeoutError, which the install reports as
// its other failures: a line, and the page as it was.
//
// A take-over moves the stale lock aside under the name of one of our
// temporary files (which exactly one process can do), checks that what it
// moved is the lock it judged, and only then removes it and tries an
// exclusive create; anything else it moved (a lock made meanwhile) is put
// back without replacing whatever is there by then. A release takes away
// only a lock that is still its own, in the same way.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"
#include "installer/rewrite_paths.hpp"

namespace installer {

enum class Locked {
  kHeld,       // `lock` holds our lock, for release_page_lock
  kUnguarded,  // the folder takes no new file (read-only): nobody can lock there; nothing pending
  kFailed,     // exception set
};

// Our lock while we hold it.
struct PageLock {
  Page place;           // the page's folder, name and our pid (for the names of files moved aside)
  frame::Ref path;      // the lock file
  frame::Ref fd;        // its descriptor, open until the release
  frame::Ref content;   // the bytes we wrote into it
  frame::Ref identity;  // its (st_dev, st_ino), which tell it wherever it is moved
};

// Takes the lock of the page `page` for this process, waiting while another
// running process holds it.
Locked take_page_lock(PyObject* page, PageLock& lock) noexcept;

// Gives up our lock `lock`. A pending exception stays the one reported; a
// lock that cannot be removed is left saying "done", which the next install
// takes over at once. 0, or -1 when interrupted with nothing else pending.
int release_page_lock(PageLock& lock) noexcept;

}  // namespace installer
