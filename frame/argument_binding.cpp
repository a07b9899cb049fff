/*
 * Matches a call's positional and keyword arguments to a fixed list of required parameters, one
 * slot of `out` for each. Positional arguments fill the front, keywords are looked up for the
 * rest, and surplus keywords are examined last to choose the error. Names are compared by pointer
 * before text, which is quick when both sides are interned. The values written are borrowed from
 * the call's argument array.
 */
#include "frame/argument_binding.hpp"

#include "frame/traceback.hpp"

namespace frame {
namespace {

// Index of `name` among the call's keyword names, by identity first and then
// by text; -1 when absent.
Py_ssize_t find_keyword(PyObject* kwnames, PyObject* name) noexcept {
  const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (PyTuple_GET_ITEM(kwnames, i) == name) return i;
  }
  // Catches names built at run time, equal in text but not the same object. Keys that are not
  // strings are passed over, as PyUnicode_Compare needs two strings.
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, i);
    if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return i;
  }
  return -1;
}

// Whether `key` names one of the parameters [first, last) of `sig`.
bool names_parameter(const Signature& sig, PyObject* key, Py_ssize_t first,
                     Py_ssize_t last) noexcept {
  for (Py_ssize_t i = first; i < last; ++i) {
    if (key == sig.names[i]) return true;
  }
  for (Py_ssize_t i = first; i < last; ++i) {
    if (PyUnicode_Compare(key, sig.names[i]) == 0) return true;
  }
  return false;
}

// Expects the exception to be set already.
int binding_failed(const Signature& sig) noexcept {
  add_traceback(sig.function, sig.file, sig.line);
  return -1;
}

int count_error(const Signature& sig, Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               sig.function, "exactly", sig.count, sig.count == 1 ? "" : "s", given);
  return binding_failed(sig);
}

}  // namespace

int prepare(Signature& sig) noexcept {
  for (Py_ssize_t i = 0; i < sig.count; ++i) {
    // Names made by an earlier, failed attempt are kept, so a retry goes on from the first gap.
    if (sig.names[i] != nullptr) continue;
    sig.names[i] = PyUnicode_InternFromString(sig.params[i]);
    if (sig.names[i] == nullptr) return -1;
  }
  return 0;
}

int bind(Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
         PyObject** out) noexcept {
  // Names are filled in order, so a last one that is set proves the others are; count must be at
  // least 1.
  if (sig.names[sig.count - 1] == nullptr && prepare(sig) < 0) return binding_failed(sig);
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (keywords == 0) {
    if (given != sig.count) return count_error(sig, given);
    for (Py_ssize_t i = 0; i < given; ++i) out[i] = args[i];
    return 0;
  }
  if (given > sig.count) return count_error(sig, given);
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = args[i];

  // The later parameters come from the keywords, in declaration order; the
  // first one missing decides the count reported.
  PyObject* const* keyword_values = args + given;
  for (Py_ssize_t i = given; i < sig.count; ++i) {
    const Py_ssize_t at = find_keyword(kwnames, sig.names[i]);
    // With three parameters and one positional argument, a missing second reports 1 given even if
    // the third came by keyword.
    if (at < 0) return count_error(sig, i);
    out[i] = keyword_values[at];
  }

  // Keywords left over: the first offending one, in the order given, decides.
  if (keywords > sig.count - given) {
    // Each remaining parameter has found its keyword by now, so a surplus is unknown or repeats a
    // positional. For f(a, b) called as f(1, a=2, b=3), given is 1 and two keywords exceed the one
    // needed: a lies below given and gets the multiple-values error.
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.function);
        return binding_failed(sig);
      }
      if (names_parameter(sig, key, given, sig.count)) continue;
      if (names_parameter(sig, key, 0, given)) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                     sig.function, key);
      } else {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
                     key);
      }
      return binding_failed(sig);
    }
  }
  return 0;
}

}  // namespace frame
