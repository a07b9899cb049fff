// Explaining a failure without replacing it: the pending exception stays the
// very object that was raised (its type, identity and str() unchanged, so a
// host's `except HostError:` still matches) and gets a note (PEP 678), which
// the traceback shows under the message.
#pragma once

#include <Python.h>

namespace frame {

// Adds the note made from `format` (PyUnicode_FromFormat) to the pending
// exception. A failure to make or add the note is dropped: the exception
// being reported stays the one reported.
void note_pending(const char* format, ...) noexcept;

}  // namespace frame
