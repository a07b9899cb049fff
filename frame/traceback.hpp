// Traceback entries for failures inside module functions.
#pragma once

#include <Python.h>

#include "frame/ref.hpp"

namespace frame {

// Pushes an entry named "<module>.<function>" at `file`:`line` onto the pending
// exception's traceback; the exception itself stays as it is.
void add_traceback(const char* function, const char* file, int line) noexcept;

// (A null `function` adds no entry: a helper shared by callers of which
// some report their own failures.)

// The same with the entry's whole name given ("init Trevalle").
void add_traceback_named(const char* full_name, const char* file, int line) noexcept;

}  // namespace frame

// Adds our traceback entry at the failing line and yields nullptr / -1, so
// a failing operation reads `if (!x) return FAIL("get_dozen");`.
#define FAIL(function) (::frame::add_traceback((function), __FILE__, __LINE__), nullptr)
#define FAIL_INT(function) (::frame::add_traceback((function), __FILE__, __LINE__), -1)
#define FAIL_REF(function) (::frame::add_traceback((function), __FILE__, __LINE__), ::frame::Ref())
