// The dozen of a spin result, and the reads of a table's history, for
// callers inside the module.
#pragma once

#include <Python.h>

namespace trevalle {

// The dozen 0..3 of `result` by Python's comparisons with 1, 12, 13, 24, 25
// and 36; -1 with an exception set when a comparison fails.
int dozen_of(PyObject* result) noexcept;

// Reads result `k` of the table (1 is the latest, higher counters reach
// further back) with the host's result_check and appends its dozen, from the
// namespace's get_dozen, to the list `dozens`, and the result itself to the
// list `results` unless that is nullptr. 0, or -1 with the traceback entry
// of the module function `entry` added at the failing statement.
int read_result(const char* entry, PyObject* casino, PyObject* table, PyObject* k, PyObject* dozens,
                PyObject* results) noexcept;

// The first round's reads of the history, as FTW_Dozens and the live session
// make them: for k = 1 to 13, a 0.5 s sleep and read_result(k), until the
// namespace's last_two_hit(dozens) holds two dozens. 0, or -1 as read_result.
int read_history(const char* entry, PyObject* casino, PyObject* table, PyObject* dozens,
                 PyObject* results) noexcept;

}  // namespace trevalle
