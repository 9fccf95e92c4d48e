#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "p2p-stack/log/log.h"

// The transport's component logger, and the adapter through which the WebRTC layers (STUN and
// ICE, the UDP mux, DTLS, SCTP, the peer connection) log. Their messages are about the inner
// workings of one connection, so every level of theirs lands at debug on a component of its own.
namespace p2p::webrtc {

// The component logger "webrtc-transport".
[[nodiscard]] const log::Logger& logger();

// The component logger "webrtc-stack" that carries the layers' messages.
[[nodiscard]] const log::Logger& stackComponentLogger();

// The leveled logger the layers write to. One object serves every scope of every connection;
// it only forwards, so it is safe from any thread.
class stackLogger final {
 public:
  void Trace(std::string_view message) const { logger_.Debug(message); }
  void Debug(std::string_view message) const { logger_.Debug(message); }
  void Info(std::string_view message) const { logger_.Debug(message); }
  void Warn(std::string_view message) const { logger_.Debug(message); }
  void Error(std::string_view message) const { logger_.Debug(message); }

  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... args) const {
    logger_.Debugf(f, std::forward<A>(args)...);
  }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... args) const {
    logger_.Debugf(f, std::forward<A>(args)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... args) const {
    logger_.Debugf(f, std::forward<A>(args)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... args) const {
    logger_.Debugf(f, std::forward<A>(args)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... args) const {
    logger_.Debugf(f, std::forward<A>(args)...);
  }

 private:
  friend class loggerFactory;  // which holds the only one
  stackLogger() = default;
  const log::Logger& logger_ = stackComponentLogger();
};

// What the layers' settings take to get their logger: the one shared stackLogger for every
// scope, so no connection allocates loggers of its own.
class loggerFactory final {
 public:
  [[nodiscard]] const stackLogger& NewLogger(std::string_view scope) const;
};

}  // namespace p2p::webrtc
