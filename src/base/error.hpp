// Error values shared by every module: a full text plus a cause that survives wrapping, so a caller
// can still tell an end of stream or a cancelled context apart after several layers added context.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tellwyn::base {

enum class Cause {
  kNone,                   // nothing recognisable beyond the text
  kEndOfStream,            // "EOF": the stream ended before the first byte
  kUnexpectedEndOfStream,  // "unexpected EOF": the stream ended inside a unit
  kCanceled,               // "context canceled"
  kDeadlineExceeded,       // "context deadline exceeded"
  kFrameTooLarge,          // "ipc: frame exceeds max size"
  kMethodNotFound,         // "method not found"
  kNotFound,               // a file or directory that does not exist
};

struct Error {
  std::string text;
  Cause cause = Cause::kNone;

  bool Is(Cause c) const { return cause == c; }
};

inline bool operator==(const Error& a, const Error& b) {
  return a.text == b.text && a.cause == b.cause;
}

// Wrap returns "context: cause-text" keeping the cause recognisable.
inline Error Wrap(std::string_view context, const Error& inner) {
  std::string t;
  t.reserve(context.size() + 2 + inner.text.size());
  t.append(context).append(": ").append(inner.text);
  return Error{std::move(t), inner.cause};
}

inline Error MakeError(std::string text, Cause cause = Cause::kNone) {
  return Error{std::move(text), cause};
}

// ErrnoError builds an error from errno with the system's text; ENOENT gets Cause::kNotFound.
Error ErrnoError(int err);
// ErrnoError with an operation and a path in front, like "open /x: no such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);

inline Error EndOfStream() { return {"EOF", Cause::kEndOfStream}; }
inline Error UnexpectedEndOfStream() { return {"unexpected EOF", Cause::kUnexpectedEndOfStream}; }
inline Error Canceled() { return {"context canceled", Cause::kCanceled}; }
inline Error DeadlineExceeded() { return {"context deadline exceeded", Cause::kDeadlineExceeded}; }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text, Cause cause = Cause::kNone) {
  return std::unexpected<Error>(Error{std::move(text), cause});
}

}  // namespace tellwyn::base
