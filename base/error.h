#pragma once

#include <any>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

// An error value: a message, the errors it wraps (the "%w" of a format, possibly several) and
// an optional typed payload, so that callers decide by type or identity, never by text.
// Copies share one immutable node; a copy is the same error for Is(). Cheap to copy.
class Error {
 public:
  explicit Error(std::string message) : node_(std::make_shared<Node>(std::move(message))) {}

  // An error that carries `payload`; As<P>() finds it anywhere in a chain. A payload type may
  // define `bool Timeout() const` and `bool Temporary() const`; IsTimeout() / IsTemporary()
  // ask the first such payload in the chain.
  template <typename P>
  requires(!std::is_convertible_v<P, std::string> && !std::is_same_v<std::decay_t<P>, Error>)
      Error(P payload, std::string message)
      : node_(std::make_shared<Node>(std::move(message))) {
    using T = std::decay_t<P>;
    if constexpr (requires(const T& t) { bool(t.Timeout()); }) node_->timeout = payload.Timeout();
    if constexpr (requires(const T& t) { bool(t.Temporary()); }) {
      node_->temporary = payload.Temporary();
    }
    node_->payload = std::move(payload);
  }

  // The full text, causes included ("failed to read config file: no such file or directory").
  [[nodiscard]] const std::string& Message() const { return node_->message; }

  // The errors this one wraps directly, in the order they were given.
  [[nodiscard]] std::span<const Error> Causes() const { return node_->causes; }
  // The first wrapped error, or nullptr.
  [[nodiscard]] const Error* Cause() const {
    return node_->causes.empty() ? nullptr : &node_->causes.front();
  }

  // True when this error or any error it wraps (depth first) is `target` or a copy of it.
  [[nodiscard]] bool Is(const Error& target) const;

  // The first payload of type T in this error or its chain (depth first), or nullptr.
  template <typename T>
  [[nodiscard]] const T* As() const {
    if (const T* own = std::any_cast<T>(&node_->payload)) return own;
    for (const Error& cause : node_->causes) {
      if (const T* found = cause.As<T>()) return found;
    }
    return nullptr;
  }
  template <typename T>
  [[nodiscard]] bool IsA() const {
    return As<T>() != nullptr;
  }

  // The answer of the first payload in the chain that tells; false when none does.
  [[nodiscard]] bool IsTimeout() const;
  [[nodiscard]] bool IsTemporary() const;

  // Builds an error with an explicit message and explicit causes.
  static Error WithCauses(std::string message, std::vector<Error> causes);
  // Same, with a typed payload.
  template <typename P>
  static Error WithCauses(P payload, std::string message, std::vector<Error> causes) {
    Error err(std::move(payload), std::move(message));
    err.node_->causes = std::move(causes);
    return err;
  }

 private:
  struct Node {
    explicit Node(std::string m) : message(std::move(m)) {}
    std::string message;
    std::vector<Error> causes;
    std::any payload;
    std::optional<bool> timeout;
    std::optional<bool> temporary;
  };
  std::optional<bool> FirstTimeout() const;
  std::optional<bool> FirstTemporary() const;

  std::shared_ptr<Node> node_;
};

// "context: cause", wrapping `cause`.
[[nodiscard]] Error Wrap(Error cause, std::string_view context);

// Formats like fmt::format; every Error argument is formatted as its message and becomes a
// cause, in argument order (the "%w" of the original texts: Errorf("{}: {}", a, b) wraps both).
template <typename... Args>
[[nodiscard]] Error Errorf(fmt::format_string<Args...> format, Args&&... args);

// A failed system call: the errno value as payload, the message as the C library's text
// with its first letter in lower case ("connection refused").
struct SysError {
  int code;
  [[nodiscard]] bool Timeout() const;
  [[nodiscard]] bool Temporary() const;
};
[[nodiscard]] Error Errno(int code);
// True when `err` wraps the system error `code` anywhere in its chain.
[[nodiscard]] bool IsErrno(const Error& err, int code);

// Several independent failures in one error; the message joins them with newlines. An empty
// list gives nullopt.
[[nodiscard]] std::optional<Error> Join(std::vector<Error> errors);

inline std::ostream& operator<<(std::ostream& os, const Error& err) { return os << err.Message(); }

// The end of a byte stream: what a Read reports once the sender has finished and every byte
// was read ("EOF"). Compare with Is(). Like every error constant of the tree, it is never
// destroyed: a task still running while the process exits may yet return it.
extern const Error& kEOF;

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};

namespace base {

template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (
      [&] {
        if constexpr (std::is_same_v<std::decay_t<Args>, Error>) causes.push_back(args);
      }(),
      ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return Error::WithCauses(std::move(message), std::move(causes));
}

}  // namespace base
