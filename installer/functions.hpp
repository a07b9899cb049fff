// The module functions of Add_strategy_Trevalle, one row each, in the order
// in which they are bound, and the builtins the module resolves once at
// start-up (frame/function_rows.hpp makes the rest from the rows).
#pragma once

#include <Python.h>

#include "frame/function_rows.hpp"

// X(enumerator, name, calling convention, docstring)
#define INSTALLER_FUNCTIONS(X)                                              \
  X(kAddCodeAfterLine, add_code_after_line, FASTCALL, nullptr)              \
  X(kAddCodeAfterTwoLines, add_code_after_two_lines, FASTCALL, nullptr)     \
  X(kAddCodeAfterThreeLines, add_code_after_three_lines, FASTCALL, nullptr) \
  X(kDeleteBlocksFromHtmlFile, delete_blocks_from_html_file, FASTCALL,      \
    kDeleteBlocksFromHtmlFileDoc)                                           \
  X(kDeleteBlocksFromJsFile, delete_blocks_from_js_file, FASTCALL, kDeleteBlocksFromJsFileDoc)

// Resolved at start-up; a later replacement of a builtin does not reach them.
// `enumerate` is part of the start-up contract (a missing one fails the
// import); the line walks index our own line lists directly, which is what
// enumerating them would give. X(enumerator, name)
#define INSTALLER_BUILTINS(X) X(kOpen, open) X(kEnumerate, enumerate)

namespace installer {

FRAME_ROWS_ENUM(Function, INSTALLER_FUNCTIONS);
FRAME_ROWS_ENUM(Builtin, INSTALLER_BUILTINS);

extern frame::Slots<Builtin> g_builtins;

// Borrowed.
inline PyObject* builtin(Builtin which) noexcept {
  return g_builtins[which];
}

// The bodies of the module functions (anchored_insertion.cpp, block_removal.cpp).
FRAME_ROWS_BODIES(INSTALLER_FUNCTIONS)

extern const char kDeleteBlocksFromHtmlFileDoc[];
extern const char kDeleteBlocksFromJsFileDoc[];

}  // namespace installer
