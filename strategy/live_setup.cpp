// The set-up of a live session: start time, mode (from the argument or the
// settings file that the host writes), balances, the table's limit on one
// dozen, the host's wait condition and the statistics window.
#include "frame/constants.hpp"
#include "frame/exception_note.hpp"
#include "frame/module_frame.hpp"
#include "strategy/builtins.hpp"
#include "strategy/host.hpp"
#include "strategy/live_session.hpp"
#include "strategy/money.hpp"
#include "strategy/namespace_calls.hpp"

namespace trevalle::live {
namespace {

using frame::Constant;

const Constant kOs{"os"};
const Constant kEnviron{"environ"};
const Constant kPath{"path"};
const Constant kJoin{"join"};
const Constant kMakedirs{"makedirs"};
const Constant kExistOk{"exist_ok"};
const Constant kAppdata{"APPDATA"};
const Constant kSettingsFolder{"Marrowby_Roulette"};
const Constant kSettingsFile{"form_data.txt"};
const Constant kWriteMode{"w"};
const Constant kClose{"close"};
const Constant kWindowTitle{"Live Stats"};
const Constant kStrategyTitle{"Trevalle"};
const Constant kIconPath{"assets/Wheelkeep_logo.ico"};
const Constant kZero{0LL};
const Constant kFive{5LL};
const Constant kSeven{7LL};

// New reference: os.path.join(a, b) with the namespace's `os`.
Ref join(PyObject* path_module, PyObject* a, PyObject* b) noexcept {
  PyObject* const args[] = {a, b};
  Ref join_function = Ref::steal(PyObject_GetAttr(path_module, kJoin.get()));
  if (!join_function) return failed_ref();
  Ref joined = Ref::steal(PyObject_Vectorcall(join_function.get(), args, 2, nullptr));
  if (!joined) return failed_ref();
  return joined;
}

// New reference: the path of the settings file, its folder made if missing.
Ref settings_path() noexcept {
  Ref os = frame::lookup(kOs.get());
  if (!os) return failed_ref();
  Ref environment = Ref::steal(PyObject_GetAttr(os.get(), kEnviron.get()));
  if (!environment) return failed_ref();
  Ref appdata = Ref::steal(PyObject_GetItem(environment.get(), kAppdata.get()));
  if (!appdata) return failed_ref();
  Ref path_module = Ref::steal(PyObject_GetAttr(os.get(), kPath.get()));
  if (!path_module) return failed_ref();
  Ref folder = join(path_module.get(), appdata.get(), kSettingsFolder.get());
  if (!folder) return folder;

  Ref makedirs = Ref::steal(PyObject_GetAttr(os.get(), kMakedirs.get()));
  if (!makedirs) return failed_ref();
  Ref kwnames = Ref::steal(PyTuple_Pack(1, kExistOk.get()));
  if (!kwnames) return failed_ref();
  PyObject* const makedirs_args[] = {folder.get(), Py_True};
  Ref made = Ref::steal(PyObject_Vectorcall(makedirs.get(), makedirs_args, 1, kwnames.get()));
  if (!made) return failed_ref();

  return join(path_module.get(), folder.get(), kSettingsFile.get());
}

// Leaves the file empty: open for writing, close at once.
int empty_file(PyObject* path) noexcept {
  PyObject* const args[] = {path, kWriteMode.get()};
  Ref file = Ref::steal(PyObject_Vectorcall(builtin(Builtin::kOpen), args, 2, nullptr));
  if (!file) return failed();
  Ref closed = Ref::steal(PyObject_CallMethodNoArgs(file.get(), kClose.get()));
  if (!closed) return failed();
  return 0;
}

// New reference: the mode from the settings file. The file is read, emptied
// whatever it held, and re-read without pause until the host has written it
// again, so a stale file never decides a new session's mode twice.
Ref mode_from_settings_file() noexcept {
  Ref path = settings_path();
  if (!path) return path;
  Ref data = calls::read_data_from_file(path.get());
  if (!data) return failed_ref();
  if (empty_file(path.get()) < 0) return Ref();
  while (data.get() == Py_None) {
    // No interpreter code need run between reads (a rebound reader could be
    // a built-in), so Ctrl+C is checked here.
    if (PyErr_CheckSignals() < 0) return failed_ref();
    data = calls::read_data_from_file(path.get());
    if (!data) return failed_ref();
  }
  Ref mode = calls::process_data(data.get());
  if (!mode) return failed_ref();
  return mode;
}

// New reference: item 5 of the host's `max_bets(casino, table)`.
Ref read_max_dozen(PyObject* casino, PyObject* table) noexcept {
  Ref limits = host::max_bets(casino, table);
  if (!limits) return failed_ref();
  Ref max_dozen = Ref::steal(PyObject_GetItem(limits.get(), kFive.get()));
  if (!max_dozen) {
    // The host's own error of its own object, explained, not replaced.
    frame::note_pending(
        "max_bets(casino, table) answered %R; expected the table's limits with the largest "
        "stake on one dozen at index 5",
        limits.get());
    return failed_ref();
  }
  return max_dozen;
}

// Waits while the host's wait condition holds; the first time it holds
// the table is muted and the player told, with 7 s between the messages.
int wait_out_light(Session& s) noexcept {
  bool mute_called = false;
  bool message_told = false;
  while (true) {
    const int light = truthy(host::is_light(s.casino, s.table));
    if (light < 0) return failed();
    if (!light) return 0;
    if (!mute_called) {
      if (!host::mute(s.casino, s.table)) return failed();
      mute_called = true;
    }
    if (!message_told) {
      if (!host::speak_message()) return failed();
      if (!host::sleep(kSeven.get())) return failed();
      if (!host::speak_message()) return failed();
      message_told = true;
    }
    if (PyErr_CheckSignals() < 0) return failed();
  }
}

// Opens the statistics window with its first point: spin 0 at the
// unrounded initial balance, stake 0.
int open_window(Session& s) noexcept {
  s.window = host::open_stats_window(kWindowTitle.get(), kStrategyTitle.get(), kIconPath.get(),
                                     s.initial_balance);
  if (!s.window) return failed();
  Ref spins = Ref::steal(PyList_New(1));
  if (!spins) return failed();
  PyList_SET_ITEM(spins.get(), 0, Py_NewRef(kZero.get()));  // steals
  Ref balances = Ref::steal(PyList_New(1));
  if (!balances) return failed();
  PyList_SET_ITEM(balances.get(), 0, Py_NewRef(s.initial_balance));  // steals
  Ref drawn = host::update_graph(s.window.get(), kStrategyTitle.get(), spins.get(), balances.get(),
                                 kZero.get());
  if (!drawn) return failed();
  if (!host::keep_alive(s.window.get())) return failed();
  return 0;
}

}  // namespace

int set_up(Session& s) noexcept {
  s.start = host::now();
  if (!s.start) return failed();

  const int from_file = holds(s.number, kZero.get(), Py_EQ);
  if (from_file < 0) return failed();
  s.mode = from_file ? mode_from_settings_file() : Ref::borrow(s.number);
  if (!s.mode) return -1;

  s.progress.balance = money::round2(s.initial_balance);
  if (!s.progress.balance) return failed();
  s.progress.cycle_start = money::round2(s.initial_balance);
  if (!s.progress.cycle_start) return failed();

  s.max_dozen = read_max_dozen(s.casino, s.table);
  if (!s.max_dozen) return -1;

  // The first stake is already in progress.bet_amount (checked by the caller).
  s.results = Ref::steal(PyList_New(0));
  s.spins = Ref::steal(PyList_New(0));
  s.balances = Ref::steal(PyList_New(0));
  if (!s.results || !s.spins || !s.balances) return failed();

  if (wait_out_light(s) < 0) return -1;

  const int live_stats = PyObject_IsTrue(s.live_stats_arg);
  if (live_stats < 0) return failed();
  s.live_stats = live_stats != 0;
  if (s.live_stats && open_window(s) < 0) return -1;
  return 0;
}

}  // namespace trevalle::live
