// Errors are values: a fixed lower-case message plus an optional cause that
// stays reachable, the way "doing x: %w" wrapping works. Nothing here throws.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace base {

// What a caller may need to tell apart without reading the text: a loop goes
// on after a timeout and stops once its descriptor is closed.
enum class ErrorKind {
  Other,
  Timeout,      // a deadline passed ("i/o timeout")
  Closed,       // the descriptor was closed under the operation ("file already closed")
  Invalid,      // input from outside refused as it is (a peer's unusable key, a wrong argument count)
  Busy,         // a call that cannot run now (a connect while one is under way)
  Denied,       // a caller the authority refused
  Unreachable,  // no one to ask: a service that is not running or did not answer
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}
  // `message` is the full text (it normally already holds the cause's text).
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // An error from a failed system call: the system's description with a
  // lower-case first letter ("no such file or directory"); errnum is kept.
  static Error FromErrno(int errnum);
  // "<op>: <system description>", e.g. "ioctl: operation not permitted".
  static Error FromErrno(std::string_view op, int errnum);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // errno of the innermost system error in the chain, 0 when there is none.
  int errnum() const;
  // True when this error or any cause in its chain is of this kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
  int errnum_ = 0;
};

// "<prefix>: <cause message>", keeping cause reachable (the "%w" form).
Error Wrap(std::string_view prefix, Error cause);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace base
