/*
 * Turns the strategy's C++ calls into Python calls on borrowed arguments. Functions of a module go
 * through call(), which finds the function by two names and passes the arguments by position;
 * methods of the statistics window go through call_method(), which starts from the window object
 * instead. The spin alone keeps its lookup between calls, in the watched attribute defined here
 * and used by the inline spin_wheel() of the header. No wrapper inspects, converts or retries
 * anything: a Python result, None included, comes back as a non-empty Ref, and callers such as
 * close() test only for an empty one.
 */
#include "strategy/host.hpp"

#include "frame/constants.hpp"
#include "frame/module_frame.hpp"

namespace trevalle::host {
namespace {

using frame::Constant;

const Constant kWheelkeep{"Wheelkeep"};
const Constant kRatiomill{"Ratiomill"};
const Constant kTrendpane{"Trendpane"};
const Constant kTime{"time"};

const Constant kMaxBets{"max_bets"};
const Constant kIsLight{"is_light"};
const Constant kMute{"mute"};
const Constant kSpeakMessage{"speak_message"};
const Constant kCanIBet{"can_I_bet"};
const Constant kBetTimeClosed{"bet_time_closed"};
const Constant kResultCheck{"result_check"};
const Constant kOptimizeBetPlacement{"optimize_bet_placement"};
const Constant kFindBestCombination{"find_best_combination"};
const Constant kClickAtBaseUnit{"click_at_base_unit"};
const Constant kClickOnTwelve{"click_on_twelve"};
const Constant kClickAtDouble{"click_at_double"};
const Constant kFormatTime{"format_time"};
const Constant kSaveBalance{"save_balance"};
const Constant kSaveData{"save_data"};
const Constant kSendEmail{"send_email"};
const Constant kGetBaseUnits{"get_base_units"};
const Constant kSpinWheel{"spin_wheel"};
const Constant kUpdateGraph{"update_graph"};
const Constant kKeepAlive{"keep_alive"};
const Constant kRun{"run"};
const Constant kSleep{"sleep"};
// Same text as kTime, but used as the function name: now() needs both for `time.time`.
const Constant kTimeFunction{"time"};
const Constant kFromAddr{"from_addr"};
const Constant kTwo{2LL};

// `<module>.<function>(*args)`, with the module looked up in the namespace now.
Ref call(const Constant& module, const Constant& function, PyObject* const* args, size_t count,
         PyObject* kwnames = nullptr) noexcept {
  // The Ref owns the function until the call returns, so the callee may rebind its own name
  // meanwhile.
  Ref callee = frame::lookup_attr(module.get(), function.get());
  if (!callee) return callee;
  return Ref::steal(PyObject_Vectorcall(callee.get(), args, count, kwnames));
}

// The attribute lookup on `owner` already binds the object, so `args` must not repeat it. `owner`
// must not be null; close() therefore calls run() only when live_stats is set.
Ref call_method(PyObject* owner, const Constant& method, PyObject* const* args,
                size_t count) noexcept {
  Ref callee = Ref::steal(PyObject_GetAttr(owner, method.get()));
  if (!callee) return callee;
  return Ref::steal(PyObject_Vectorcall(callee.get(), args, count, nullptr));
}

// N is deduced from the braced list, so the count passed on cannot disagree with the arguments:
// {casino, table, k} gives 3. The temporary array lives until the full call expression ends, which
// covers the Python call.
template <size_t N>
Ref wheelkeep(const Constant& function, PyObject* const (&args)[N]) noexcept {
  return call(kWheelkeep, function, args, N);
}

}  // namespace

// Keep this below kRatiomill and kSpinWheel: objects of one file that are initialised at run time
// are initialised in order of definition, and this one is built from those two.
frame::WatchedAttr g_spin_wheel_function{kRatiomill, kSpinWheel};

Ref max_bets(PyObject* casino, PyObject* table) noexcept {
  return wheelkeep(kMaxBets, {casino, table});
}
Ref is_light(PyObject* casino, PyObject* table) noexcept {
  return wheelkeep(kIsLight, {casino, table});
}
Ref mute(PyObject* casino, PyObject* table) noexcept {
  return wheelkeep(kMute, {casino, table});
}
Ref speak_message() noexcept {
  return call(kWheelkeep, kSpeakMessage, nullptr, 0);
}
Ref can_I_bet(PyObject* casino, PyObject* table) noexcept {
  return wheelkeep(kCanIBet, {casino, table});
}
Ref bet_time_closed(PyObject* casino, PyObject* table) noexcept {
  return wheelkeep(kBetTimeClosed, {casino, table});
}
Ref result_check(PyObject* casino, PyObject* table, PyObject* k) noexcept {
  return wheelkeep(kResultCheck, {casino, table, k});
}
Ref optimize_bet_placement(PyObject* casino, PyObject* table, PyObject* currency, PyObject* amount,
                           PyObject* version) noexcept {
  // All the parameters have the same C++ type, so the compiler cannot catch a swapped pair; the
  // order in the braces is what the host receives. The constant 2 makes six arguments here,
  // against five for find_best_combination.
  return wheelkeep(kOptimizeBetPlacement, {casino, table, currency, kTwo.get(), amount, version});
}
Ref find_best_combination(PyObject* casino, PyObject* table, PyObject* currency, PyObject* amount,
                          PyObject* version) noexcept {
  return wheelkeep(kFindBestCombination, {casino, table, currency, amount, version});
}
Ref click_at_base_unit(PyObject* casino, PyObject* table, PyObject* currency, PyObject* chip,
                       PyObject* balance, PyObject* initial_balance, PyObject* version) noexcept {
  return wheelkeep(kClickAtBaseUnit,
                   {casino, table, currency, chip, balance, initial_balance, version});
}
Ref click_on_twelve(PyObject* casino, PyObject* table, PyObject* dozen) noexcept {
  return wheelkeep(kClickOnTwelve, {casino, table, dozen});
}
Ref click_at_double(PyObject* casino, PyObject* table, PyObject* initial_balance,
                    PyObject* version) noexcept {
  return wheelkeep(kClickAtDouble, {casino, table, initial_balance, version});
}
Ref format_time(PyObject* seconds) noexcept {
  return wheelkeep(kFormatTime, {seconds});
}
// Takes one list per call; close() calls it twice, first with the spins and then with the
// balances.
Ref save_balance(PyObject* values) noexcept {
  return wheelkeep(kSaveBalance, {values});
}
// The record travels as a single list argument, not spread into its fields.
Ref save_data(PyObject* record) noexcept {
  return wheelkeep(kSaveData, {record});
}

Ref send_email(PyObject* const args[11], PyObject* from_addr) noexcept {
  // The vectorcall convention takes keyword names as a tuple, which has to stay alive during the
  // call; the local Ref sees to that.
  Ref kwnames = Ref::steal(PyTuple_Pack(1, kFromAddr.get()));
  if (!kwnames) return kwnames;
  // Keyword values follow the positional ones in the same array, so from_addr sits at index 11.
  PyObject* const all[12] = {args[0], args[1], args[2], args[3], args[4],  args[5],
                             args[6], args[7], args[8], args[9], args[10], from_addr};
  // The count is 11 although the array holds 12: it covers positional arguments only, and the one
  // name in kwnames accounts for the last element. Passing 12 would make the call read beyond the
  // array.
  return call(kWheelkeep, kSendEmail, all, 11, kwnames.get());
}

Ref get_base_units(PyObject* casino, PyObject* table, PyObject* currency) noexcept {
  return wheelkeep(kGetBaseUnits, {casino, table, currency});
}

Ref open_stats_window(PyObject* window_title, PyObject* strategy_title, PyObject* icon_path,
                      PyObject* initial_balance) noexcept {
  PyObject* const args[] = {window_title, strategy_title, icon_path, initial_balance};
  // Module and callable share one name, so this calls `Trendpane.Trendpane(...)`. The object it
  // returns is what the window methods below take as `window`.
  return call(kTrendpane, kTrendpane, args, 4);
}
Ref update_graph(PyObject* window, PyObject* strategy_title, PyObject* spins, PyObject* balances,
                 PyObject* stake) noexcept {
  PyObject* const args[] = {strategy_title, spins, balances, stake};
  return call_method(window, kUpdateGraph, args, 4);
}
Ref keep_alive(PyObject* window) noexcept {
  return call_method(window, kKeepAlive, nullptr, 0);
}
Ref run(PyObject* window) noexcept {
  return call_method(window, kRun, nullptr, 0);
}

Ref sleep(PyObject* seconds) noexcept {
  PyObject* const args[] = {seconds};
  return call(kTime, kSleep, args, 1);
}
Ref now() noexcept {
  return call(kTime, kTimeFunction, nullptr, 0);
}

}  // namespace trevalle::host
