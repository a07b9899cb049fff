// Trevalle_Strategy: one live session on a real table, from set-up to report.
#include "strategy/live_session.hpp"

#include "frame/argument_binding.hpp"
#include "frame/traceback.hpp"
#include "strategy/functions.hpp"
#include "strategy/money.hpp"

namespace trevalle {

FRAME_SIGNATURE(kStrategySignature, "Trevalle_Strategy", "casino", "table", "currency", "base_unit",
                "initial_balance", "goal", "max_loss", "number", "to_addr", "version", "liveStats");
// None, once the session has ended and been stored and reported; blocks
// the caller for the whole session.
PyObject* Trevalle_Strategy(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                            PyObject* kwnames) noexcept {
  PyObject* bound[11];
  if (frame::bind(kStrategySignature, args, nargsf, kwnames, bound) < 0) return nullptr;

  live::Session s;
  s.casino = bound[0];
  s.table = bound[1];
  s.currency = bound[2];
  s.base_unit = bound[3];
  s.initial_balance = bound[4];
  s.goal = bound[5];
  s.max_loss = bound[6];
  s.number = bound[7];
  s.to_addr = bound[8];
  s.version = bound[9];
  s.live_stats_arg = bound[10];

  // A first stake that is not above 0 could never reach the goal nor the
  // loss limit, so the session would never end: refuse it before anything
  // touches the settings file or the table.
  s.progress.bet_amount = money::first_stake(s.base_unit);
  if (!s.progress.bet_amount) return FAIL("Trevalle_Strategy");

  // Each stage adds our traceback entry at its failing statement.
  if (live::set_up(s) < 0) return nullptr;
  if (live::play(s) < 0) return nullptr;
  if (live::close(s) < 0) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace trevalle
