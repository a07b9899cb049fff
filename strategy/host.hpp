// Every call that the strategy makes on the host's modules (Wheelkeep,
// Ratiomill, Trendpane) and on the interpreter's clock goes through here.
// Each module is looked up in the namespace at the moment of the call, so a
// module or function rebound by the host is used from its next call on.
// Every function returns a new reference, or an empty Ref with the
// exception of the failing lookup or call set.
#pragma once

#include <Python.h>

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

// Ratiomill: one random spin. The lookups of `Ratiomill` and of its
// `spin_wheel` are made at every spin and served from a cache that any
// rebinding of either drops at once (frame/watched_lookup.hpp): while
// nothing changed, one comparison of the watch generation and one of the
// module's type.
inline Ref spin_wheel() noexcept;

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

// The lookup behind spin_wheel().
extern frame::WatchedAttr g_spin_wheel_function;

inline Ref spin_wheel() noexcept {
  // The strong reference keeps the function alive through a call that
  // rebinds it.
  Ref callee = g_spin_wheel_function.get();
  if (!callee) return callee;
  return Ref::steal(PyObject_CallNoArgs(callee.get()));
}

}  // namespace trevalle::host
