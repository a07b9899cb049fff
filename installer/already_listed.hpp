// Whether the host's page already offers the strategy in its strategy list:
// the test that keeps the import-time install from adding the entry again at
// every start of the host.
#pragma once

#include <Python.h>

namespace installer {

// 1 when the list that holds the page's first line containing `anchor` also
// holds `option` outside HTML comments; 0 when it does not, when no line holds
// the anchor, or when the page cannot be read (the insertion then reports
// why); -1 with an exception set when reading was interrupted.
//
// The list runs from the nearest line at or above the anchor line that
// contains "<select" to the nearest line at or below it that contains
// "</select>" (the page's first or last line when there is none). Comments
// are followed from the top of the page, across lines.
int page_lists_option(PyObject* page, PyObject* option, PyObject* anchor) noexcept;

}  // namespace installer
