// The progression (strategy/progression.hpp) on the interpreter's objects:
// whatever number kind the host passed, with the arithmetic of the number
// protocol and the `round` resolved at start-up. Every step may run Python
// code and fail; the policy remembers where the failing step is written, so
// that the traceback entry can name that line.
#pragma once

#include <Python.h>

#include <source_location>

#include "frame/ref.hpp"
#include "strategy/money.hpp"
#include "strategy/progression.hpp"

namespace trevalle::progression {

class Objects : public Formulas<Objects> {
 public:
  using Money = frame::Ref;
  using Stake = frame::Ref;
  using Where = std::source_location;

  // The session's arguments, borrowed: the caller keeps them alive for the
  // session. `max_dozen` (the table's largest stake on one dozen) is used by
  // the kLive loop test, `mode` by kLive's win booking.
  Objects(PyObject* base_unit, PyObject* initial_balance, PyObject* goal, PyObject* max_loss,
          PyObject* max_dozen = nullptr, PyObject* mode = nullptr) noexcept
      : base_unit_(base_unit),
        initial_balance_(initial_balance),
        goal_(goal),
        max_loss_(max_loss),
        max_dozen_(max_dozen),
        mode_(mode) {}

  static bool failed(const frame::Ref& r) noexcept { return !r; }

  // Where the last failing step is written.
  const Where& failed_at() const noexcept { return failed_at_; }

  template <class A, class B>
  frame::Ref add(const A& a, const B& b, Where at = Where::current()) noexcept {
    return checked(money::add(raw(a), raw(b)), at);
  }
  template <class A, class B>
  frame::Ref add_in_place(const A& a, const B& b, Where at = Where::current()) noexcept {
    return checked(frame::Ref::steal(PyNumber_InPlaceAdd(raw(a), raw(b))), at);
  }
  template <class A, class B>
  frame::Ref subtract(const A& a, const B& b, Where at = Where::current()) noexcept {
    return checked(money::subtract(raw(a), raw(b)), at);
  }
  template <class A, class B>
  frame::Ref multiply(const A& a, const B& b, Where at = Where::current()) noexcept {
    return checked(money::multiply(raw(a), raw(b)), at);
  }
  template <class A, class B>
  frame::Ref divide(const A& a, const B& b, Where at = Where::current()) noexcept {
    return checked(money::divide(raw(a), raw(b)), at);
  }
  template <class A>
  frame::Ref round2(const A& a, Where at = Where::current()) noexcept {
    return checked(money::round2(raw(a)), at);
  }
  frame::Ref count(long long losses, Where at = Where::current()) noexcept {
    return checked(frame::Ref::steal(PyLong_FromLongLong(losses)), at);
  }

  template <class A, class B>
  int ge(const A& a, const B& b, Where at = Where::current()) noexcept {
    return compared(money::holds(raw(a), raw(b), Py_GE), at);
  }
  template <class A, class B>
  int gt(const A& a, const B& b, Where at = Where::current()) noexcept {
    return compared(money::holds(raw(a), raw(b), Py_GT), at);
  }
  template <class A, class B>
  int lt(const A& a, const B& b, Where at = Where::current()) noexcept {
    return compared(money::holds(raw(a), raw(b), Py_LT), at);
  }
  template <class A, class B>
  int le(const A& a, const B& b, Where at = Where::current()) noexcept {
    return compared(money::holds(raw(a), raw(b), Py_LE), at);
  }
  template <class A, class B>
  int greater(const A& a, const B& b, Where at = Where::current()) noexcept {
    return gt(a, b, at);
  }
  // The row of kModes whose name the mode is equal to (0 when none after
  // the first is), asked at every booking that needs it; -1 on a failure.
  int mode(Where at = Where::current()) noexcept;

  static PyObject* two() noexcept;
  static PyObject* three() noexcept;
  PyObject* base_unit() const noexcept { return base_unit_; }
  PyObject* initial_balance() const noexcept { return initial_balance_; }
  PyObject* table_limit() const noexcept { return max_dozen_; }
  // initial_balance - max_loss and initial_balance + goal, made afresh at
  // every test as the loop test writes them.
  frame::Ref loss_floor(Where at = Where::current()) noexcept {
    return subtract(initial_balance_, max_loss_, at);
  }
  frame::Ref target(Where at = Where::current()) noexcept {
    return add(initial_balance_, goal_, at);
  }

 private:
  static PyObject* raw(const frame::Ref& r) noexcept { return r.get(); }
  static PyObject* raw(PyObject* p) noexcept { return p; }

  frame::Ref checked(frame::Ref r, const Where& at) noexcept {
    if (!r) failed_at_ = at;
    return r;
  }
  int compared(int answer, const Where& at) noexcept {
    if (answer < 0) failed_at_ = at;
    return answer;
  }

  PyObject* base_unit_;
  PyObject* initial_balance_;
  PyObject* goal_;
  PyObject* max_loss_;
  PyObject* max_dozen_;
  PyObject* mode_;
  Where failed_at_;
};

}  // namespace trevalle::progression
