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

// Which lines stay, one flag per line, in memory of our own.
class KeptLines {
 public:
  explicit KeptLines(Py_ssize_t count) noexcept
      : flags_(static_cast<bool*>(PyMem_Calloc(static_cast<size_t>(count) + 1, sizeof(bool)))) {}
  KeptLines(const KeptLines&) = delete;
  KeptLines& operator=(const KeptLines&) = delete;
  ~KeptLines() { PyMem_Free(flags_); }
  explicit operator bool() const noexcept { return flags_ != nullptr; }
  bool& operator[](Py_ssize_t i) noexcept { return flags_[i]; }

 private:
  bool* flags_;
};

// Reads the file, drops the blocks, rewrites the file (also when nothing was
// dropped). 0, or -1 with an exception set and the traceback entry of
// `function` added at the failing statement.
//
// The markers' iteration runs any code, and that code can reach any list
// (through gc.get_objects(), say): so the walk holds no list while it runs.
// It reads a tuple of the lines, which no code can change, notes in memory
// of its own which lines stay, and only then builds the list to write.
int remove_blocks(const char* function, PyObject* file_path, PyObject* start_markers,
                  const Constant& opening, const Constant& closing) noexcept {
  TextLines text;
  if (read_text_lines(function, file_path, text) < 0) return -1;
  PyObject* const lines = text.lines.get();
  const Py_ssize_t count = PyTuple_GET_SIZE(lines);
  KeptLines kept(count);
  if (!kept) return PyErr_NoMemory(), FAIL_INT(function);
  bool in_block = false;
  // Openings minus closings since the block's marker line; may go negative.
  Py_ssize_t open_count = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* line = PyTuple_GET_ITEM(lines, i);  // borrowed from the tuple
    const int marked = holds_marker(function, line, start_markers);
    if (marked < 0) return -1;
    if (marked) {
      // A marker line inside a block starts the count over from this line.
      in_block = true;
      open_count = 0;
    }
    if (!in_block) {
      kept[i] = true;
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
  Ref new_lines = Ref::steal(PyList_New(0));
  if (!new_lines) return FAIL_INT(function);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (kept[i] && PyList_Append(new_lines.get(), PyTuple_GET_ITEM(lines, i)) < 0) {
      return FAIL_INT(function);
    }
  }
  return rewrite_lines(function, file_path, new_lines.get(), text.encoding.get());
}

}  // namespace

FRAME_SIGNATURE(kHtmlSignature, "delete_blocks_from_html_file", "file_path", "start_markers");
// New reference (None): removes the marked blocks of "<div" / "</div>".
PyObject* delete_blocks_from_html_file(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                       PyObject* kwnames) noexcept {
  PyObject* bound[2];
  if (frame::bind(kHtmlSignature, args, nargsf, kwnames, bound) < 0) return nullptr;
  if (remove_blocks("delete_blocks_from_html_file", bound[0], bound[1], kDivOpening, kDivClosing) <
      0) {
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
