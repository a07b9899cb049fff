// Move-only owner of one strong reference to a Python object.
#pragma once

#include <Python.h>

#include <utility>

// A daemon thread that the interpreter ends at exit (pthread_exit on POSIX)
// is unwound through whatever frames of ours are on its stack, at a moment
// when it does not hold the interpreter lock: a destructor that ran then
// would release references unlocked. Built without exceptions (CMakeLists.txt),
// our frames have no cleanups, so the unwinding passes them like C frames and
// the dying thread's references are simply never released. On Windows the
// interpreter ends such a thread without unwinding.
#if defined(__GNUC__) && defined(__cpp_exceptions)
#error "frame/: build with -fno-exceptions; see the comment above"
#endif

namespace frame {

class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (or nullptr after a failed call).
  static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference of its own to a borrowed object.
  static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller; the owner is empty afterwards.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  void reset() noexcept { Py_CLEAR(p_); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace frame
