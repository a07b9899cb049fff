// Constants made once at start-up: interned names and texts, ints and floats.
// Each is declared where it is used, as a static object that registers itself;
// the frame makes them all in the start-up step that makes the constants.
#pragma once

#include <Python.h>

namespace frame {

class Constant {
 public:
  // An interned str (identifiers, messages, outcome words).
  explicit Constant(const char* text) noexcept;
  // An int.
  explicit Constant(long long value) noexcept;
  // A float.
  explicit Constant(double value) noexcept;
  Constant(const Constant&) = delete;
  Constant& operator=(const Constant&) = delete;

  // Borrowed; valid once start-up has made the constants.
  PyObject* get() const noexcept { return object_; }

  // Makes every registered constant that is not made yet. 0 or -1.
  static int make_all() noexcept;

 private:
  enum class Kind { kText, kInt, kFloat };
  void link() noexcept;
  Kind kind_;
  const char* text_ = nullptr;
  long long int_ = 0;
  double float_ = 0.0;
  PyObject* object_ = nullptr;
  Constant* next_ = nullptr;
};

}  // namespace frame
