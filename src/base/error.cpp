/*
 * WithCause copies an error and links its cause as a shared immutable Error; What walks that chain
 * joining non-empty messages with ": ", and Is walks the same chain comparing sentinel addresses.
 */
#include "base/error.h"

namespace vostrel::base {

std::string Error::What() const {
  std::string out = msg_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (c->msg_.empty()) continue;
    if (!out.empty()) out += ": ";
    out += c->msg_;
  }
  return out;
}

Error Error::WithCause(Error cause) const {
  Error e = *this;
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Is(const Error& err, const Sentinel& s) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Id() == &s) return true;
  }
  return false;
}

}  // namespace vostrel::base
