// Bet placement by clicks: the host plans the stake either as chip counts
// ("Old way") or as steps of chips and presses of the table's double
// control; this file makes the clicks with the pauses the tables need.
#include "strategy/bet_placement.hpp"

#include <source_location>
#include <utility>

#include "frame/constants.hpp"
#include "frame/exception_note.hpp"
#include "frame/ref.hpp"
#include "strategy/host.hpp"
#include "strategy/live_session.hpp"
#include "strategy/money.hpp"

namespace trevalle {
namespace {

using frame::Constant;
using frame::Ref;
using live::failed;

const Constant kOldWay{"Old way"};
const Constant kItems{"items"};
const Constant kZero{0LL};
const Constant kTwo{2LL};
const Constant kClickPause{0.01};
const Constant kDoublePause{0.5};

enum class Unpacked { kPair, kNotIterable, kWrongCount, kError };

// `first, second = obj` as the interpreter unpacks it, telling a wrong shape
// apart from an error raised while iterating (which stays set).
Unpacked unpack_pair(PyObject* obj, Ref& first, Ref& second, Py_ssize_t& count) noexcept {
  if (Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) return Unpacked::kNotIterable;
  Ref walk = Ref::steal(PyObject_GetIter(obj));
  if (!walk) return Unpacked::kError;
  Ref items[3];
  count = 0;
  while (count < 3) {
    Ref item = Ref::steal(PyIter_Next(walk.get()));
    if (!item) {
      if (PyErr_Occurred()) return Unpacked::kError;
      break;
    }
    items[count++] = std::move(item);
  }
  if (count != 2) return Unpacked::kWrongCount;
  first = std::move(items[0]);
  second = std::move(items[1]);
  return Unpacked::kPair;
}

// Raises the interpreter's own error for `first, second = obj` of the shape
// `unpack_pair` found.
void raise_unpack_error(Unpacked shape, PyObject* obj, Py_ssize_t count) noexcept {
  if (shape == Unpacked::kNotIterable) {
    PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                 Py_TYPE(obj)->tp_name);
  } else if (count < 2) {
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", count);
  } else {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
}

bool has_length(PyObject* obj) noexcept {
  PyTypeObject* type = Py_TYPE(obj);
  return (type->tp_as_sequence != nullptr && type->tp_as_sequence->sq_length != nullptr) ||
         (type->tp_as_mapping != nullptr && type->tp_as_mapping->mp_length != nullptr);
}

// How many times `count` says to repeat a click, as `range(count)` counts
// it (a negative count repeats nothing); -1 with an exception set, for a
// count that is no whole number the one range() raises.
Py_ssize_t repeat_count(PyObject* count) noexcept {
  Ref whole = Ref::steal(PyNumber_Index(count));
  if (!whole) return -1;
  const Py_ssize_t n = PyNumber_AsSsize_t(whole.get(), PyExc_OverflowError);
  if (n == -1 && PyErr_Occurred()) return -1;
  return n < 0 ? 0 : n;
}

// time.sleep(seconds); a failure is reported at the caller's statement.
int sleep_for(const Constant& seconds,
              std::source_location at = std::source_location::current()) noexcept {
  return host::sleep(seconds.get()) ? 0 : failed(at);
}

// One chip on each dozen, the first dozen first, each click followed by
// the short pause the table needs to register it.
int click_both_dozens(const StakeOrder& o) noexcept {
  if (!host::click_on_twelve(o.casino, o.table, o.first_dozen)) return failed();
  if (sleep_for(kClickPause) < 0) return -1;
  if (!host::click_on_twelve(o.casino, o.table, o.second_dozen)) return failed();
  return sleep_for(kClickPause);
}

int select_chip(const StakeOrder& o, PyObject* chip) noexcept {
  return host::click_at_base_unit(o.casino, o.table, o.currency, chip, o.balance, o.initial_balance,
                                  o.version)
             ? 0
             : failed();
}

// The chip-count method: each chip of the plan is selected, then placed
// `count` times on each dozen. A malformed entry raises when the walk
// reaches it; the clicks made before it stay on the table.
int place_by_chip_counts(const StakeOrder& o) noexcept {
  Ref half = Ref::steal(PyNumber_TrueDivide(o.bet_amount, kTwo.get()));
  if (!half) return failed();
  Ref amount = money::round2(half.get());
  if (!amount) return failed();
  Ref plan = host::find_best_combination(o.casino, o.table, o.currency, amount.get(), o.version);
  if (!plan) return failed();

  Ref items_method = Ref::steal(PyObject_GetAttr(plan.get(), kItems.get()));
  if (!items_method) {
    frame::note_pending(
        "find_best_combination answered %R; expected a mapping of chip value to whole count",
        plan.get());
    return failed();
  }
  // A snapshot: the host's mapping may change while its clicks run.
  Ref view = Ref::steal(PyObject_CallNoArgs(items_method.get()));
  if (!view) return failed();
  Ref items = Ref::steal(PySequence_List(view.get()));
  if (!items) return failed();

  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(items.get(), i));
    Ref chip;
    Ref count;
    Py_ssize_t found = 0;
    const Unpacked shape = unpack_pair(item.get(), chip, count, found);
    if (shape == Unpacked::kError) return failed();
    if (shape != Unpacked::kPair) {
      // The interpreter's own unpacking error, explained.
      raise_unpack_error(shape, item.get(), found);
      frame::note_pending(
          "find_best_combination answered %R; expected a mapping of chip value to whole count",
          plan.get());
      return failed();
    }
    if (select_chip(o, chip.get()) < 0) return -1;  // no pause follows
    const Py_ssize_t n = repeat_count(count.get());
    if (n < 0) {
      if (PyIndex_Check(count.get())) return failed();
      frame::note_pending(
          "find_best_combination answered %R; the count %R of chip %R is not a whole number",
          plan.get(), count.get(), chip.get());
      return failed();
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
      if (click_both_dozens(o) < 0) return -1;
    }
  }
  return 0;
}

// Truth of `value != 0` as a condition; -1 on error.
int nonzero(PyObject* value) noexcept {
  return money::holds(value, kZero.get(), Py_NE);
}

// The step method: the plan, asked a second time, unpacks into `bets` and
// `doubles`, indexed together. A malformed position raises when the walk
// reaches it; the clicks made before it stay on the table.
int place_by_steps(const StakeOrder& o, PyObject* amount) noexcept {
  Ref plan = host::optimize_bet_placement(o.casino, o.table, o.currency, amount, o.version);
  if (!plan) return failed();
  Ref bets;
  Ref doubles;
  Py_ssize_t found = 0;
  const Unpacked shape = unpack_pair(plan.get(), bets, doubles, found);
  if (shape == Unpacked::kError) return failed();
  if (shape != Unpacked::kPair) {
    // The interpreter's own unpacking error, explained.
    raise_unpack_error(shape, plan.get(), found);
    if (shape == Unpacked::kNotIterable) {
      frame::note_pending(
          "optimize_bet_placement answered %R; expected \"Old way\" or the two sequences bets "
          "and doubles",
          plan.get());
    } else {
      frame::note_pending(
          "optimize_bet_placement answered %R; expected \"Old way\" or the two sequences bets "
          "and doubles, not %s",
          plan.get(), found < 2 ? "fewer items" : "more items");
    }
    return failed();
  }
  const Py_ssize_t bet_count = PyObject_Size(bets.get());
  if (bet_count < 0) {
    // len()'s own error for a bets without a length, explained.
    if (!has_length(bets.get())) {
      frame::note_pending("optimize_bet_placement answered %R; bets and doubles must be sequences",
                          plan.get());
    }
    return failed();
  }

  for (Py_ssize_t i = 0; i < bet_count; ++i) {
    Ref index = Ref::steal(PyLong_FromSsize_t(i));
    if (!index) return failed();
    Ref chip = Ref::steal(PyObject_GetItem(bets.get(), index.get()));
    if (!chip) return failed();
    const int place = nonzero(chip.get());
    if (place < 0) return failed();
    if (place) {
      if (select_chip(o, chip.get()) < 0) return -1;
      if (sleep_for(kClickPause) < 0) return -1;
      if (click_both_dozens(o) < 0) return -1;
    }
    Ref presses = Ref::steal(PyObject_GetItem(doubles.get(), index.get()));
    if (!presses) {
      frame::note_pending("optimize_bet_placement answered %R; no double count for bet %zd of %zd",
                          plan.get(), i + 1, bet_count);
      return failed();
    }
    const int press = nonzero(presses.get());
    if (press < 0) return failed();
    if (!press) continue;
    const Py_ssize_t n = repeat_count(presses.get());
    if (n < 0) {
      if (PyIndex_Check(presses.get())) return failed();
      frame::note_pending(
          "optimize_bet_placement answered %R; the double count %R at position %zd is not a "
          "whole number",
          plan.get(), presses.get(), i);
      return failed();
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
      if (o.stake_us && sleep_for(kDoublePause) < 0) return -1;
      if (!host::click_at_double(o.casino, o.table, o.initial_balance, o.version)) return failed();
      if (sleep_for(kDoublePause) < 0) return -1;
    }
  }
  return 0;
}

}  // namespace

int place_stake(const StakeOrder& order) noexcept {
  Ref amount = money::round2(order.bet_amount);
  if (!amount) return failed();
  Ref method = host::optimize_bet_placement(order.casino, order.table, order.currency, amount.get(),
                                            order.version);
  if (!method) return failed();
  Ref old_way = Ref::steal(PyObject_RichCompare(method.get(), kOldWay.get(), Py_EQ));
  if (!old_way) return failed();
  const int chip_counts = PyObject_IsTrue(old_way.get());
  if (chip_counts < 0) return failed();
  if (chip_counts) return place_by_chip_counts(order);
  return place_by_steps(order, amount.get());
}

}  // namespace trevalle
