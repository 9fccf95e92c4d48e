#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quic {

// A DATAGRAM payload larger than the connection takes. The application may retry with at most
// `MaxDatagramPayloadSize` bytes, or send the data another way. Match it with
// err.As<DatagramTooLargeError>() and DatagramTooLargeError::Is.
struct DatagramTooLargeError {
  int64_t MaxDatagramPayloadSize = 0;

  [[nodiscard]] std::string Error() const { return "DATAGRAM frame too large"; }
  [[nodiscard]] bool Is(const DatagramTooLargeError& other) const {
    return MaxDatagramPayloadSize == other.MaxDatagramPayloadSize;
  }
};

[[nodiscard]] base::Error ToError(DatagramTooLargeError e);

// "datagram support disabled": this side or the peer did not enable DATAGRAM frames.
[[nodiscard]] const base::Error& ErrDatagramSupportDisabled();

}  // namespace quic
