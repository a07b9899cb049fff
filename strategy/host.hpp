// Every call that the strategy makes on the host's modules (Wheelkeep,
// Ratiomill, Trendpane) and on the interpreter's clock goes through here.
// Each module is looked up in the namespace at the moment of the call, so a
// module or function rebound by the host is used from its next call on.
// Every function returns a new reference, or an empty Ref with the
// exception of the failing lookup or call set.
#pragma once

#include <Python.h>

#include <cstdint>

#include "frame/ref.hpp"
#include "frame/watched_lookup.hpp"

namespace trevalle::host {

using frame::Ref;

// Wheelkeep: table automation.
Ref max_bets(PyObject* casino, PyObject* table) noexcept;
Ref is_light(PyObject* casino, PyObject* table) noexcept;
Ref mute(PyObject* casino, PyObject* table) noexcept;
Ref speak_message() noexcept;
Ref can_I_bet(PyObject* casino, PyObject* table) noexcept;
Ref bet_time_closed(PyObject* casino, PyObject* table) noexcept;
Ref result_check(PyObject* casino, PyObject* table, PyObject* k) noexcept;
// `optimize_bet_placement(casino, table, currency, 2, amount, version)`.
Ref optimize_bet_placement(PyObject* casino, PyObject* table, PyObject* currency, PyObject* amount,
                           PyObject* version) noexcept;
Ref find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, PyObject* amount,
                          PyObject* version) noexcept;
Ref click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* chip,
                       PyObject* balance, PyObject* initial_balance, PyObject* version) noexcept;
Ref click_on_twelve(PyObject* casino, PyObject* table, PyObject* dozen) noexcept;
Ref click_at_double(PyObject* casino, PyObject* table, PyObject* initial_balance,
                    PyObject* version) noexcept;

// Wheelkeep: storage, report, timing format, allowed base units.
Ref format_time(PyObject* seconds) noexcept;
Ref save_balance(PyObject* values) noexcept;
Ref save_data(PyObject* record) noexcept;
// `send_email(casino, table, to_addr, result, currency, base_unit,
// initial_balance, balance, goal, total_time, title, from_addr=from_addr)`;
// `args` holds the eleven positional arguments in that order.
Ref send_email(PyObject* const args[11], PyObject* from_addr) noexcept;
Ref get_base_units(PyObject* casino, PyObject* table, PyObject* currency) noexcept;

// Ratiomill: one random spin, `Ratiomill.spin_wheel()`, for a run of many
// spins. Both `Ratiomill` and its `spin_wheel` are looked up at every spin,
// as the namespace binds them then. The lookups are served from a cache that
// any rebinding of either drops at once (frame/watched_lookup.hpp); the
// Wheel also keeps what the last lookup found, so that while no watched dict
// has changed since and the module is still a plain module, a spin's lookup
// is one comparison of the watch generation and one of the module's type.
// The callee is held (a strong reference) for the length of its call only,
// as the lookup's own answer would be.
class Wheel {
 public:
  Ref spin() noexcept {
    Ref callee = kept_current() ? Ref::borrow(callee_) : look();
    if (!callee) return callee;
    return Ref::steal(PyObject_CallNoArgs(callee.get()));
  }

 private:
  bool kept_current() const noexcept {
    return generation_ == frame::g_watch_generation && Py_IS_TYPE(module_, &PyModule_Type);
  }
  // New reference: the full lookup; keeps its answer when the cache served it.
  Ref look() noexcept;

  PyObject* callee_ = nullptr;  // borrowed: the watched module dict holds it
  PyObject* module_ = nullptr;  // borrowed: the watched namespace holds it
  uint64_t generation_ = 0;     // under which callee_ was found; 0: nothing kept
};

// Trendpane: the statistics window and its methods.
Ref open_stats_window(PyObject* window_title, PyObject* strategy_title, PyObject* icon_path,
                      PyObject* initial_balance) noexcept;
Ref update_graph(PyObject* window, PyObject* strategy_title, PyObject* spins, PyObject* balances,
                 PyObject* stake) noexcept;
Ref keep_alive(PyObject* window) noexcept;
Ref run(PyObject* window) noexcept;

// The namespace's `time`: `time.sleep(seconds)` and `time.time()`.
Ref sleep(PyObject* seconds) noexcept;
Ref now() noexcept;

}  // namespace trevalle::host
