// The installation of the strategy's entry into the host's page at import.
#pragma once

#include <Python.h>

namespace installer {

// Adds `code` below the page's anchor line unless the strategy list there
// already offers the option of value `value`, all of it under the page's
// lock. The anchor line is the first line that holds `anchor` outside HTML
// comments, or, when every line holding it is inside one, the first line
// holding it. As the insertion functions do, it prints one line for a
// failure or a missing anchor and returns 0; -1 with an exception set for
// an interrupt or an exit request.
int install_option(PyObject* page, PyObject* code, PyObject* anchor, PyObject* value) noexcept;

}  // namespace installer
