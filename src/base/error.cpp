/*
 * Builds errors from errno values and searches their cause chains. A wrapper has errnum_ 0 and
 * kind Other itself, so errnum() and Is() have to walk down through cause() to what the failed
 * call recorded.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

Error Error::FromErrno(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The cast is needed because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  Error e(std::move(text));
  e.errnum_ = errnum;
  return e;
}

Error Error::FromErrno(std::string_view op, int errnum) { return Wrap(op, FromErrno(errnum)); }

int Error::errnum() const {
  // Goes from the outside in and stops at the first nonzero errnum_.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string text(prefix);
  text += ": ";
  text += cause.message();
  return Error(std::move(text), std::move(cause));
}

}  // namespace base
