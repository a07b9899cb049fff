// trevalle_exact: the exact figures of a session, from its Markov chain.
// The module's functions are in analysis/functions.cpp.
#include <nanobind/nanobind.h>

#include "analysis/functions.hpp"
#include "analysis/memory_budget.hpp"
#include "analysis/solve.hpp"

namespace nb = nanobind;

namespace trevalle::exact {
namespace {

constexpr const char kVersion[] = TREVALLE_VERSION;  // from the build

}  // namespace
}  // namespace trevalle::exact

NB_MODULE(trevalle_exact, m) {
  using namespace trevalle::exact;
  m.doc() =
      "Exact figures of a Trevalle session, solved from its Markov chain rather than sampled.";
  m.attr("__version__") = kVersion;
  m.attr("DEFAULT_MEMORY_SHARE") = kDefaultMemoryShare;

  nb::object value_error = nb::borrow(PyExc_ValueError);
  nb::dict namespace_;
  namespace_["__module__"] = "trevalle_exact";
  namespace_["__doc__"] =
      "The setting's solve would take more memory than max_memory allows (or hold more states "
      "than max_states), or it ran out of memory: `states` and `bytes` are what it needs, "
      "`budget` the bytes it was allowed (None: no bound), `available` the memory available "
      "when the default budget was taken from it (else None), `out_of_memory` whether it ran "
      "out.";
  // A plain handle that keeps its reference for good: an object's destructor
  // would drop it after the interpreter is gone.
  nb::handle too_large = nb::borrow(reinterpret_cast<PyObject*>(&PyType_Type))(
                             "SettingTooLarge", nb::make_tuple(value_error), namespace_)
                             .release();
  m.attr("SettingTooLarge") = too_large;
  if (add_functions(m.ptr(), too_large.ptr()) < 0) throw nb::python_error();
}
