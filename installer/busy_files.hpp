// Files that another process holds open for a moment. On Windows a file that
// another process has open without sharing its deletion (a virus scanner or
// an indexer looking at a new file, another install reading or holding it)
// cannot be renamed or removed while it stays open: the call fails with a
// sharing violation, which passes within moments. Our renames and removals
// of our own files are tried again briefly then; any other failure, and a
// sharing violation that lasts, is the call's answer.
#pragma once

#include <Python.h>

#include "frame/constants.hpp"
#include "frame/ref.hpp"

namespace installer {

// Whether the pending error is a sharing violation (a PermissionError whose
// winerror is ERROR_SHARING_VIOLATION). It stays pending.
bool file_is_busy() noexcept;

// New reference: `os.<function>(*args)`, called again every 10 ms for up to
// a second while it fails with a sharing violation. Null with the last
// failure set, or with an interrupt that came during a pause.
frame::Ref call_os_while_busy(const frame::Constant& function, PyObject* const* args,
                              size_t count) noexcept;

}  // namespace installer
