#include "quic/internal/qerr/errors.h"

#include <fmt/ranges.h>

namespace quic::qerr {
namespace {

const char* Side(bool remote) { return remote ? "remote" : "local"; }

template <typename T>
base::Error Closed(T e) {
  std::string text = e.Error();
  return base::Error::WithCauses(std::move(e), std::move(text), {ErrNetClosed()});
}

}  // namespace

const base::Error& ErrNetClosed() {
  static const base::Error& err = *new base::Error("use of closed network connection");
  return err;
}

std::string TransportError::Error() const {
  std::string text = fmt::format("{} ({})", String(ErrorCode), Side(Remote));
  if (FrameType != 0) text += fmt::format(" (frame type: {:#x})", FrameType);
  std::string message = ErrorMessage;
  if (message.empty() && Cause) message = Cause->Message();
  if (message.empty()) message = Message(ErrorCode);
  if (!message.empty()) text += ": " + message;
  return text;
}

std::string ApplicationError::Error() const {
  if (ErrorMessage.empty())
    return fmt::format("Application error {:#x} ({})", ErrorCode, Side(Remote));
  return fmt::format("Application error {:#x} ({}): {}", ErrorCode, Side(Remote), ErrorMessage);
}

std::string VersionNegotiationError::Error() const {
  return fmt::format("no compatible QUIC version found (we support [{}], server offered [{}])",
                     fmt::join(Ours, " "), fmt::join(Theirs, " "));
}

TransportError NewLocalCryptoError(uint8_t alert, base::Error cause) {
  return TransportError{
      .ErrorCode = static_cast<TransportErrorCode>(kFirstCryptoError + alert),
      .Cause = std::move(cause),
  };
}

base::Error ToError(TransportError e) {
  std::string text = e.Error();
  std::vector<base::Error> causes = {ErrNetClosed()};
  if (e.Cause) causes.push_back(*e.Cause);
  return base::Error::WithCauses(std::move(e), std::move(text), std::move(causes));
}

base::Error ToError(ApplicationError e) { return Closed(std::move(e)); }
base::Error ToError(IdleTimeoutError e) { return Closed(e); }
base::Error ToError(HandshakeTimeoutError e) { return Closed(e); }
base::Error ToError(StatelessResetError e) { return Closed(e); }
base::Error ToError(VersionNegotiationError e) { return Closed(std::move(e)); }

}  // namespace quic::qerr
