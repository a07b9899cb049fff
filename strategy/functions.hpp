// The module functions of Trevalle, one row each, in the order in which
// they are bound (frame/function_rows.hpp makes the enumeration, the bodies'
// declarations and the method table from the rows).
#pragma once

#include <Python.h>

#include "frame/function_rows.hpp"

// X(enumerator, name, calling convention, docstring)
#define TREVALLE_FUNCTIONS(X)                                       \
  X(kReadDataFromFile, read_data_from_file, ONE_ARG, nullptr)       \
  X(kProcessData, process_data, ONE_ARG, nullptr)                   \
  X(kGetDozen, get_dozen, ONE_ARG, nullptr)                         \
  X(kLastTwoHit, last_two_hit, ONE_ARG, nullptr)                    \
  X(kFirstTwoDozens, first_two_dozens, ONE_ARG, kFirstTwoDozensDoc) \
  X(kFTWDozens, FTW_Dozens, FASTCALL, nullptr)                      \
  X(kTrevalleStrategy, Trevalle_Strategy, FASTCALL, nullptr)        \
  X(kTrevalleSimulator, Trevalle_Simulator, FASTCALL, nullptr)      \
  X(kTrevallePercentage, Trevalle_Percentage, FASTCALL, nullptr)    \
  X(kTrevalleOptimalBaseUnit, Trevalle_Optimal_Base_Unit, FASTCALL, nullptr)

namespace trevalle {

FRAME_ROWS_ENUM(Function, TREVALLE_FUNCTIONS);

// Borrowed: the function object that start-up bound for `which`, and its
// entry in the function table. Calls through the namespace are in
// strategy/namespace_calls.hpp.
extern frame::Slots<Function> g_function_objects;
inline PyObject* own_function(Function which) noexcept {
  return g_function_objects[which];
}
const PyMethodDef& function_def(Function which) noexcept;

// The bodies of the module functions (see the files named after them).
FRAME_ROWS_BODIES(TREVALLE_FUNCTIONS)

extern const char kFirstTwoDozensDoc[];

}  // namespace trevalle
