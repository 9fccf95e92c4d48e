/*
 * Searches and builds trees of errors whose nodes are shared between copies. Searches look at the
 * error itself, then depth first through its causes, and stop at the first hit. Builders compose
 * the whole message up front, so reading it later needs no walk.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace base {

bool Error::Is(const Error& target) const {
  // Identity is the address of the shared node; two errors with equal text are still different.
  if (node_ == target.node_) return true;
  for (const Error& cause : node_->causes) {
    if (cause.Is(target)) return true;
  }
  return false;
}

std::optional<bool> Error::FirstTimeout() const {
  // An answer of false also ends the search, so an outer payload that says "no timeout" hides a
  // timeout deeper down.
  if (node_->timeout) return node_->timeout;
  for (const Error& cause : node_->causes) {
    if (auto t = cause.FirstTimeout()) return t;
  }
  return std::nullopt;
}

std::optional<bool> Error::FirstTemporary() const {
  if (node_->temporary) return node_->temporary;
  for (const Error& cause : node_->causes) {
    if (auto t = cause.FirstTemporary()) return t;
  }
  return std::nullopt;
}

bool Error::IsTimeout() const { return FirstTimeout().value_or(false); }
bool Error::IsTemporary() const { return FirstTemporary().value_or(false); }

Error Error::WithCauses(std::string message, std::vector<Error> causes) {
  Error err(std::move(message));
  err.node_->causes = std::move(causes);
  return err;
}

Error Wrap(Error cause, std::string_view context) {
  // The text is built first because the next statement moves `cause` away.
  std::string message = fmt::format("{}: {}", context, cause.Message());
  return Error::WithCauses(std::move(message), {std::move(cause)});
}

bool SysError::Timeout() const {
  return code == EAGAIN || code == EWOULDBLOCK || code == ETIMEDOUT;
}

bool SysError::Temporary() const {
  return code == EINTR || code == EMFILE || code == ENFILE || code == ECONNRESET ||
         code == ECONNABORTED || Timeout();
}

Error Errno(int code) {
  char buf[256];
  // This strerror_r returns a pointer to the text, which need not point into buf, so the result is
  // what gets read.
  std::string text = ::strerror_r(code, buf, sizeof buf);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(SysError{code}, std::move(text));
}

bool IsErrno(const Error& err, int code) {
  const SysError* sys = err.As<SysError>();
  return sys != nullptr && sys->code == code;
}

std::optional<Error> Join(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  std::string message;
  for (const Error& err : errors) {
    if (!message.empty()) message += '\n';
    message += err.Message();
  }
  return Error::WithCauses(std::move(message), std::move(errors));
}

const Error& kEOF = *new Error("EOF");

}  // namespace base
