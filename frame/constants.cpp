#include "frame/constants.hpp"

namespace frame {
namespace {
// Zero-initialised before any constructor runs, so the order in which the
// translation units register their constants does not matter.
Constant* g_first = nullptr;
}  // namespace

Constant::Constant(const char* text) noexcept : kind_(Kind::kText), text_(text) {
  link();
}
Constant::Constant(long long value) noexcept : kind_(Kind::kInt), int_(value) {
  link();
}
Constant::Constant(double value) noexcept : kind_(Kind::kFloat), float_(value) {
  link();
}

void Constant::link() noexcept {
  next_ = g_first;
  g_first = this;
}

int Constant::make_all() noexcept {
  for (Constant* c = g_first; c != nullptr; c = c->next_) {
    if (c->object_ != nullptr) continue;  // made by an earlier, failed start-up
    switch (c->kind_) {
      case Kind::kText:
        c->object_ = PyUnicode_InternFromString(c->text_);
        break;
      case Kind::kInt:
        c->object_ = PyLong_FromLongLong(c->int_);
        break;
      case Kind::kFloat:
        c->object_ = PyFloat_FromDouble(c->float_);
        break;
    }
    if (c->object_ == nullptr) return -1;
  }
  return 0;
}

}  // namespace frame
