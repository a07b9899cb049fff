// The "already listed" test of the import-time install: an entry counts only
// where the browser shows it, in the strategy list itself and not inside an
// HTML comment, so that an entry commented out or in another list of the
// page (a history filter, say) does not keep the strategy off the list; and
// it counts however its tag is written, so that an entry the host wrote as
// <option value='Trevalle' selected> does not get a second one beside it.
#include "installer/already_listed.hpp"

#include "frame/constants.hpp"
#include "frame/ref.hpp"
#include "installer/html_comments.hpp"

namespace installer {

using frame::Constant;
using frame::Ref;

namespace {

const Constant kSelectOpen{"<select"};
const Constant kSelectClose{"</select>"};
const Constant kSpace{" "};
const Constant kNothing{""};

// The text of an element's tag, read as the browser's tokenizer reads it,
// simplified to what finds an attribute's value: no character references.
class TagReader {
 public:
  explicit TagReader(PyObject* text) noexcept
      : kind_(PyUnicode_KIND(text)),
        data_(PyUnicode_DATA(text)),
        length_(PyUnicode_GET_LENGTH(text)) {}

  Py_ssize_t length() const noexcept { return length_; }

  // Where the name of an `<option` tag that starts at `at` ends (the name in
  // any case, followed by a space, "/" or ">"); -1 when none starts there.
  Py_ssize_t option_tag_at(Py_ssize_t at) const noexcept {
    static const char kName[] = "<option";
    const Py_ssize_t end = at + static_cast<Py_ssize_t>(sizeof kName - 1);
    if (end >= length_) return -1;
    for (Py_ssize_t i = at; i < end; ++i) {
      if (lower(i) != static_cast<Py_UCS4>(kName[i - at])) return -1;
    }
    const Py_UCS4 after = read(end);
    return space(after) || after == '/' || after == '>' ? end : -1;
  }

  // Reads the attributes of the tag whose name ends before `at`, up to its
  // closing ">". Sets `offered` when its first value attribute is `value`.
  // Returns where the tag ends, or -1 when the text ends inside it.
  Py_ssize_t read_attributes(Py_ssize_t at, PyObject* value, bool& offered) const noexcept {
    bool value_seen = false;
    for (;;) {
      while (at < length_ && (space(read(at)) || read(at) == '/')) ++at;
      if (at >= length_) return -1;
      if (read(at) == '>') return at + 1;
      // A name runs to a space, "/", ">" or "="; its first character may be "=".
      const Py_ssize_t name_start = at++;
      while (at < length_ && !ends_name(read(at))) ++at;
      const Py_ssize_t name_end = at;
      while (at < length_ && space(read(at))) ++at;
      Py_ssize_t value_start = at, value_end = at;
      if (at < length_ && read(at) == '=') {
        ++at;
        while (at < length_ && space(read(at))) ++at;
        if (at >= length_) return -1;
        const Py_UCS4 quote = read(at);
        if (quote == '"' || quote == '\'') {
          value_start = ++at;
          while (at < length_ && read(at) != quote) ++at;
          if (at >= length_) return -1;
          value_end = at++;
        } else {
          value_start = at;
          while (at < length_ && !space(read(at)) && read(at) != '>') ++at;
          value_end = at;
        }
      }
      if (!value_seen && equals_lower(name_start, name_end, "value")) {
        value_seen = true;
        offered = equals(value_start, value_end, value);
      }
    }
  }

 private:
  Py_UCS4 read(Py_ssize_t i) const noexcept { return PyUnicode_READ(kind_, data_, i); }
  Py_UCS4 lower(Py_ssize_t i) const noexcept {
    const Py_UCS4 c = read(i);
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  }
  static bool space(Py_UCS4 c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  }
  static bool ends_name(Py_UCS4 c) noexcept { return space(c) || c == '/' || c == '>' || c == '='; }
  bool equals_lower(Py_ssize_t start, Py_ssize_t end, const char* name) const noexcept {
    Py_ssize_t i = start;
    for (; *name != '\0'; ++name, ++i) {
      if (i >= end || lower(i) != static_cast<Py_UCS4>(*name)) return false;
    }
    return i == end;
  }
  bool equals(Py_ssize_t start, Py_ssize_t end, PyObject* text) const noexcept {
    if (end - start != PyUnicode_GET_LENGTH(text)) return false;
    for (Py_ssize_t i = start; i < end; ++i) {
      if (read(i) != PyUnicode_READ_CHAR(text, i - start)) return false;
    }
    return true;
  }

  int kind_;
  const void* data_;
  Py_ssize_t length_;
};

// New reference: what the browser shows of lines `first` to `last`, a
// comment open where line `first` starts or not: their text with each
// comment turned into one space.
Ref uncommented_text(PyObject* lines, Py_ssize_t first, Py_ssize_t last, bool in_comment) noexcept {
  Ref pieces = Ref::steal(PyList_New(0));
  if (!pieces) return pieces;
  for (Py_ssize_t i = first; i <= last; ++i) {
    PyObject* const line = PyTuple_GET_ITEM(lines, i);  // held by the tuple
    bool failed = false;
    visit_uncommented(line, in_comment, [&](Py_ssize_t start, Py_ssize_t end) {
      Ref piece = Ref::steal(PyUnicode_Substring(line, start, end));
      failed = !piece || PyList_Append(pieces.get(), piece.get()) < 0 ||
               PyList_Append(pieces.get(), kSpace.get()) < 0;
      return failed;
    });
    if (failed) return Ref();
  }
  return Ref::steal(PyUnicode_Join(kNothing.get(), pieces.get()));
}

}  // namespace

int list_offers(PyObject* lines, Py_ssize_t anchor_line, PyObject* value) noexcept {
  const Py_ssize_t count = PyTuple_GET_SIZE(lines);
  // The list's first line, and whether a comment is open where it starts.
  Py_ssize_t first = 0;
  bool first_in_comment = false;
  bool in_comment = false;
  bool anchor_in_comment = false;
  for (Py_ssize_t i = 0; i <= anchor_line; ++i) {
    const bool starts_in_comment = in_comment;
    if (i == anchor_line) anchor_in_comment = in_comment;
    if (holds_uncommented(PyTuple_GET_ITEM(lines, i), kSelectOpen.get(), in_comment)) {
      first = i;
      first_in_comment = starts_in_comment;
    }
  }
  Py_ssize_t last = count - 1;
  in_comment = anchor_in_comment;
  for (Py_ssize_t i = anchor_line; i < count; ++i) {
    if (holds_uncommented(PyTuple_GET_ITEM(lines, i), kSelectClose.get(), in_comment)) {
      last = i;
      break;
    }
  }
  Ref text = uncommented_text(lines, first, last, first_in_comment);
  if (!text) return -1;
  const TagReader reader(text.get());
  for (Py_ssize_t at = 0; at < reader.length();) {
    const Py_ssize_t name_end = reader.option_tag_at(at);
    if (name_end < 0) {
      ++at;
      continue;
    }
    bool offered = false;
    at = reader.read_attributes(name_end, value, offered);
    if (offered) return 1;
    if (at < 0) return 0;  // the text ends inside the tag
  }
  return 0;
}

}  // namespace installer
