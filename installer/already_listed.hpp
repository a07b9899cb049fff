// Whether the host's page already offers the strategy in its strategy list:
// the test that keeps the import-time install from adding the entry again at
// every start of the host.
#pragma once

#include <Python.h>

namespace installer {

// 1 when the list that holds line `anchor_line` of `lines` (a tuple of exact
// str) holds an `<option` element whose value attribute is `value`, outside
// HTML comments; 0 when it does not; -1 with an exception set (no memory).
//
// The list runs from the nearest line at or above the anchor line that
// contains "<select" to the nearest line at or below it that contains
// "</select>" (the page's first or last line when there is none), both
// outside comments. Comments are followed from the top of the page, across
// lines; an element may span lines. The value counts however it is written:
// in double, single or no quotes, with any other attributes around it, the
// tag and attribute names in any case; of two value attributes the first
// counts, as in the browser.
int list_offers(PyObject* lines, Py_ssize_t anchor_line, PyObject* value) noexcept;

}  // namespace installer
