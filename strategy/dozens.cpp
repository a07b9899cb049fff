// Spin results and dozen selection: get_dozen, last_two_hit,
// first_two_dozens and FTW_Dozens.
#include "strategy/dozens.hpp"

#include "frame/argument_binding.hpp"
#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/traceback.hpp"
#include "strategy/builtins.hpp"
#include "strategy/functions.hpp"
#include "strategy/host.hpp"
#include "strategy/lists.hpp"
#include "strategy/money.hpp"
#include "strategy/namespace_calls.hpp"

namespace trevalle {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kZero{0LL};
const Constant kOne{1LL};
const Constant kTwo{2LL};
const Constant kThree{3LL};
const Constant kHalfSecond{0.5};
const Constant kRemove{"remove"};

constexpr long kHistoryReads = 13;

struct DozenBounds {
  int low;
  int high;
};
constexpr DozenBounds kDozens[] = {{1, 12}, {13, 24}, {25, 36}};

// The dozen of a machine integer or a double; the bounds compare exactly
// with either.
template <class V>
int dozen_of_value(V v) noexcept {
  for (int d = 0; d < 3; ++d) {
    if (kDozens[d].low <= v && v <= kDozens[d].high) return d + 1;
  }
  return 0;
}

// `low <= result <= high` as the interpreter evaluates a chained comparison
// in a condition: the right half only when the left half holds.
int in_range(PyObject* result, long low, long high) noexcept {
  Ref low_object = Ref::steal(PyLong_FromLong(low));
  if (!low_object) return -1;
  Ref left = Ref::steal(PyObject_RichCompare(low_object.get(), result, Py_LE));
  if (!left) return -1;
  const int left_holds = PyObject_IsTrue(left.get());
  if (left_holds <= 0) return left_holds;
  Ref high_object = Ref::steal(PyLong_FromLong(high));
  if (!high_object) return -1;
  Ref right = Ref::steal(PyObject_RichCompare(result, high_object.get(), Py_LE));
  if (!right) return -1;
  return PyObject_IsTrue(right.get());
}

// Truth of `a == b` / `a != b` as a condition (a NaN differs from itself); -1 on error.
int compare(PyObject* a, PyObject* b, int op) noexcept {
  return money::holds(a, b, op);
}

}  // namespace

int dozen_of(PyObject* result) noexcept {
  // Exact ints and floats compare with small ints exactly as doubles and
  // machine integers do; everything else takes the interpreter's comparisons.
  if (PyLong_CheckExact(result) || PyBool_Check(result)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(result, &overflow);
    if (overflow != 0) return 0;
    if (v == -1 && PyErr_Occurred()) return -1;
    return dozen_of_value(v);
  }
  if (PyFloat_CheckExact(result)) {
    return dozen_of_value(PyFloat_AS_DOUBLE(result));
  }
  for (int d = 0; d < 3; ++d) {
    const int holds = in_range(result, kDozens[d].low, kDozens[d].high);
    if (holds < 0) return -1;
    if (holds) return d + 1;
  }
  return 0;
}

// New reference: the dozen of one spin result as an int 0..3.
PyObject* get_dozen(PyObject*, PyObject* result) noexcept {
  const int dozen = dozen_of(result);
  if (dozen < 0) return FAIL("get_dozen");
  return PyLong_FromLong(dozen);
}

// New reference: the last two different non-zero dozens of `lst`, older first.
PyObject* last_two_hit(PyObject*, PyObject* lst) noexcept {
  Ref last_two = Ref::steal(PyList_New(0));
  if (!last_two) return FAIL("last_two_hit");
  Ref reversed = Ref::steal(PyObject_CallOneArg(builtin(Builtin::kReversed), lst));
  if (!reversed) return FAIL("last_two_hit");
  // reversed() hands back whatever the object's __reversed__ returned, which
  // need not be an iterator: walk it as a for loop does, through iter().
  Ref walk = Ref::steal(PyObject_GetIter(reversed.get()));
  if (!walk) return FAIL("last_two_hit");
  reversed.reset();
  while (true) {
    Ref num = Ref::steal(PyIter_Next(walk.get()));
    if (!num) {
      if (PyErr_Occurred()) return FAIL("last_two_hit");
      break;
    }
    const int is_zero = compare(num.get(), kZero.get(), Py_EQ);
    if (is_zero < 0) return FAIL("last_two_hit");
    if (is_zero) continue;
    const Py_ssize_t held = PyList_GET_SIZE(last_two.get());
    if (held == 2) break;
    int take = 1;
    if (held == 1) {
      Ref last = Ref::borrow(PyList_GET_ITEM(last_two.get(), 0));
      take = compare(num.get(), last.get(), Py_NE);
      if (take < 0) return FAIL("last_two_hit");
    }
    if (take && PyList_Append(last_two.get(), num.get()) < 0) return FAIL("last_two_hit");
  }
  if (PyList_Reverse(last_two.get()) < 0) return FAIL("last_two_hit");
  return last_two.release();
}

const char kFirstTwoDozensDoc[] =
    "\n"
    "    Returns exactly two dozens:\n"
    "      - If results contain \xE2\x89\xA5"
    "2 distinct nonzero dozens, returns the first two in order seen.\n"
    "      - If all nonzero results map to the same dozen, returns [that_dozen, one_other_dozen].\n"
    "      - If there are no nonzero dozens in results, returns [1, 3] by default.\n"
    "    ";

// New reference: the first two different non-zero dozens of `results` in
// the order seen, with the fallbacks [n, lowest other] and [1, 3].
PyObject* first_two_dozens(PyObject*, PyObject* results) noexcept {
  Ref all_dozens = Ref::steal(PySet_New(nullptr));
  if (!all_dozens) return FAIL("first_two_dozens");
  for (const Constant* d : {&kOne, &kTwo, &kThree}) {
    if (PySet_Add(all_dozens.get(), d->get()) < 0) return FAIL("first_two_dozens");
  }
  Ref seen = Ref::steal(PySet_New(nullptr));
  Ref unique = Ref::steal(PyList_New(0));
  if (!seen || !unique) return FAIL("first_two_dozens");
  Ref walk = Ref::steal(PyObject_GetIter(results));
  if (!walk) return FAIL("first_two_dozens");
  while (true) {
    Ref item = Ref::steal(PyIter_Next(walk.get()));
    if (!item) {
      if (PyErr_Occurred()) return FAIL("first_two_dozens");
      break;
    }
    Ref dz = calls::get_dozen(item.get());
    if (!dz) return FAIL("first_two_dozens");
    const int is_zero = compare(dz.get(), kZero.get(), Py_EQ);
    if (is_zero < 0) return FAIL("first_two_dozens");
    if (is_zero) continue;
    const int known = PySet_Contains(seen.get(), dz.get());
    if (known < 0) return FAIL("first_two_dozens");
    if (known) continue;
    if (PySet_Add(seen.get(), dz.get()) < 0 || PyList_Append(unique.get(), dz.get()) < 0) {
      return FAIL("first_two_dozens");
    }
    if (PyList_GET_SIZE(unique.get()) == 2) break;
  }
  const Py_ssize_t found = PyList_GET_SIZE(unique.get());
  if (found == 2) return unique.release();
  if (found == 1) {
    Ref others = Ref::steal(PyNumber_Subtract(all_dozens.get(), seen.get()));
    if (!others) return FAIL("first_two_dozens");
    Ref lowest = Ref::steal(PyObject_CallOneArg(builtin(Builtin::kMin), others.get()));
    if (!lowest) return FAIL("first_two_dozens");
    if (PyList_Append(unique.get(), lowest.get()) < 0) return FAIL("first_two_dozens");
    return unique.release();
  }
  Ref pair = pair_list(kOne.get(), kThree.get());
  if (!pair) return FAIL("first_two_dozens");
  return pair.release();
}

int read_result(const char* entry, PyObject* casino, PyObject* table, PyObject* k, PyObject* dozens,
                PyObject* results) noexcept {
  Ref result = host::result_check(casino, table, k);
  if (!result) return FAIL_INT(entry);
  Ref dozen = calls::get_dozen(result.get());
  if (!dozen) return FAIL_INT(entry);
  if (PyList_Append(dozens, dozen.get()) < 0) return FAIL_INT(entry);
  if (results != nullptr && PyList_Append(results, result.get()) < 0) return FAIL_INT(entry);
  return 0;
}

int read_history(const char* entry, PyObject* casino, PyObject* table, PyObject* dozens,
                 PyObject* results) noexcept {
  for (long k = 1; k <= kHistoryReads; ++k) {
    if (!host::sleep(kHalfSecond.get())) return FAIL_INT(entry);
    Ref counter = Ref::steal(PyLong_FromLong(k));
    if (!counter) return FAIL_INT(entry);
    if (read_result(entry, casino, table, counter.get(), dozens, results) < 0) return -1;
    Ref hit = calls::last_two_hit(dozens);
    if (!hit) return FAIL_INT(entry);
    const Py_ssize_t size = PyObject_Size(hit.get());
    if (size < 0) return FAIL_INT(entry);
    if (size == 2) break;
  }
  return 0;
}

FRAME_SIGNATURE(kFTWDozensSignature, "FTW_Dozens", "casino", "table");
// New reference: (the results read, newest first; the dozen pair), reading
// the table's history one result at a time until two dozens have come up.
PyObject* FTW_Dozens(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) noexcept {
  PyObject* bound[2];
  if (frame::bind(kFTWDozensSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  PyObject* casino = bound[0];
  PyObject* table = bound[1];

  Ref dozens = Ref::steal(PyList_New(0));
  Ref results = Ref::steal(PyList_New(0));
  if (!dozens || !results) return FAIL("FTW_Dozens");
  if (read_history("FTW_Dozens", casino, table, dozens.get(), results.get()) < 0) return nullptr;

  Ref hit = calls::last_two_hit(dozens.get());
  if (!hit) return FAIL("FTW_Dozens");
  const Py_ssize_t size = PyObject_Size(hit.get());
  if (size < 0) return FAIL("FTW_Dozens");
  Ref pair;
  if (size == 2) {
    Ref n = Ref::steal(PySequence_GetItem(hit.get(), 0));
    if (!n) return FAIL("FTW_Dozens");
    Ref m = Ref::steal(PySequence_GetItem(hit.get(), 1));
    if (!m) return FAIL("FTW_Dozens");
    pair = pair_list(n.get(), m.get());
  } else if (size == 1) {
    Ref n = Ref::steal(PySequence_GetItem(hit.get(), 0));
    if (!n) return FAIL("FTW_Dozens");
    Ref rest = Ref::steal(PyList_New(3));
    if (!rest) return FAIL("FTW_Dozens");
    PyList_SET_ITEM(rest.get(), 0, Py_NewRef(kOne.get()));    // steals
    PyList_SET_ITEM(rest.get(), 1, Py_NewRef(kTwo.get()));    // steals
    PyList_SET_ITEM(rest.get(), 2, Py_NewRef(kThree.get()));  // steals
    Ref removed = Ref::steal(PyObject_CallMethodOneArg(rest.get(), kRemove.get(), n.get()));
    if (!removed) return FAIL("FTW_Dozens");
    Ref m = Ref::steal(PySequence_GetItem(rest.get(), 0));
    if (!m) return FAIL("FTW_Dozens");
    pair = pair_list(n.get(), m.get());
  } else {
    pair = pair_list(kOne.get(), kThree.get());
  }
  if (!pair) return FAIL("FTW_Dozens");
  PyObject* answer = PyTuple_Pack(2, results.get(), pair.get());
  if (answer == nullptr) return FAIL("FTW_Dozens");
  return answer;
}

}  // namespace trevalle
