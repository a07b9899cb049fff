// Block removal: delete_blocks_from_html_file and delete_blocks_from_js_file.
// Both drop every block that starts on a line holding a marker and ends on
// the first line where the openings counted from the marker line are all
// closed again. They count plain text; they do not parse HTML or JavaScript.
#include "frame/argument_binding.hpp"
#include "frame/constants.hpp"
#include "frame/module_frame.hpp"
#include "frame/traceback.hpp"
#include "installer/functions.hpp"
#include "installer/text_file.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

const char kDeleteBlocksFromHtmlFileDoc[] =
    "\n"
    "    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
    "    until the corresponding closing tag.\n"
    "    \n"
    "    :param file_path: Path to the HTML file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to "
    "remove.\n"
    "    ";

const char kDeleteBlocksFromJsFileDoc[] =
    "\n"
    "    Removes all blocks of code in a file starting with any marker in start_markers until the "
    "next closing brace.\n"
    "    \n"
    "    :param file_path: Path to the JavaScript file.\n"
    "    :param start_markers: List of start markers that signify the beginning of a block to "
    "remove.\n"
    "    ";

namespace {

const Constant kDivOpening{"<div"};
const Constant kDivClosing{"</div>"};
const Constant kBraceOpening{"{"};
const Constant kBraceClosing{"}"};

// 1 when at least one of `markers` occurs in `line` (tried in order, stopping
// at the first that occurs), 0 when none does, -1 on error. The markers are
// iterated afresh for every line.
int holds_marker(const char* function, PyObject* line, PyObject* markers) noexcept {
  Ref iterator = Ref::steal(PyObject_GetIter(markers));
  if (!iterator) return FAIL_INT(function);
  while (Ref marker = Ref::steal(PyIter_Next(iterator.get()))) {
    const int holds = PySequence_Contains(line, marker.get());
    if (holds < 0) return FAIL_INT(function);
    if (holds) return 1;
  }
  if (PyErr_Occurred()) return FAIL_INT(function);
  return 0;
}

// Reads the file, drops the blocks, rewrites the file (also when nothing was
// dropped). 0, or -1 with an exception set and the traceback entry of
// `function` added at the failing statement.
int remove_blocks(const char* function, PyObject* file_path, PyObject* start_markers,
                  const Constant& opening, const Constant& closing) noexcept {
  // A tuple of the lines, which no code can change: the markers' iteration
  // runs any code, and that code can reach a list of ours (through
  // gc.get_objects(), say) and empty it or replace its lines.
  Ref lines = read_lines_snapshot(function, file_path);
  if (!lines) return -1;
  Ref new_lines = Ref::steal(PyList_New(0));
  if (!new_lines) return FAIL_INT(function);
  bool in_block = false;
  // Openings minus closings since the block's marker line; may go negative.
  Py_ssize_t open_count = 0;
  const Py_ssize_t count = PyTuple_GET_SIZE(lines.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* line = PyTuple_GET_ITEM(lines.get(), i);  // borrowed from the tuple
    const int marked = holds_marker(function, line, start_markers);
    if (marked < 0) return -1;
    if (marked) {
      // A marker line inside a block starts the count over from this line.
      in_block = true;
      open_count = 0;
    }
    if (!in_block) {
      if (PyList_Append(new_lines.get(), line) < 0) return FAIL_INT(function);
      continue;
    }
    // Non-overlapping occurrences, counted as plain text.
    const Py_ssize_t opened = PyUnicode_Count(line, opening.get(), 0, PY_SSIZE_T_MAX);
    if (opened < 0) return FAIL_INT(function);
    const Py_ssize_t closed = PyUnicode_Count(line, closing.get(), 0, PY_SSIZE_T_MAX);
    if (closed < 0) return FAIL_INT(function);
    open_count += opened - closed;
    if (open_count <= 0) in_block = false;
  }
  return rewrite_lines(function, file_path, new_lines.get());
}

}  // namespace

FRAME_SIGNATURE(kHtmlSignature, "delete_blocks_from_html_file", "file_path", "start_markers");
// New reference (None): removes the marked blocks of "<div" / "</div>".
PyObject* delete_blocks_from_html_file(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) noexcept {
  PyObject* bound[2];
  if (frame::bind(kHtmlSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  if (remove_blocks("delete_blocks_from_html_file", bound[0], bound[1], kDivOpening,
                    kDivClosing) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

FRAME_SIGNATURE(kJsSignature, "delete_blocks_from_js_file", "file_path", "start_markers");
// New reference (None): removes the marked blocks of "{" / "}".
PyObject* delete_blocks_from_js_file(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                     PyObject* kwnames) noexcept {
  PyObject* bound[2];
  if (frame::bind(kJsSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  if (remove_blocks("delete_blocks_from_js_file", bound[0], bound[1], kBraceOpening,
                    kBraceClosing) < 0) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace installer
