/*
 * Holds a message body to its announced length while passing the stream's bytes straight through.
 * A read checks for surplus, shrinks the caller's buffer to what may still come, reads the stream
 * and checks again. The client's variant runs the same read and adds a callback that its Close
 * shares.
 */
#include "quic/http3/body.h"

#include <algorithm>

#include "quic/http3/error_codes.h"

namespace quic::http3 {

const base::Error& errTooMuchData() {
  static const base::Error& err = *new base::Error("peer sent too much data");
  return err;
}

body::body(std::shared_ptr<stream> str, std::optional<int64_t> contentLength)
    : str_(std::move(str)),
      remainingContentLength_(contentLength.value_or(0)),
      hasContentLength_(contentLength.has_value()) {}

bool body::checkContentLengthViolation() {
  if (!hasContentLength_) return false;
  if (remainingContentLength_ < 0 || (remainingContentLength_ == 0 && str_->hasMoreData())) {
    if (!violatedContentLength_) {
      violatedContentLength_ = true;
      str_->CancelRead(static_cast<wire::StreamErrorCode>(ErrCode::kMessageError));
      str_->CancelWrite(static_cast<wire::StreamErrorCode>(ErrCode::kMessageError));
    }
    return true;
  }
  return false;
}

IOResult body::Read(std::span<uint8_t> p) {
  if (checkContentLengthViolation()) return IOResult{.n = 0, .err = errTooMuchData()};
  if (hasContentLength_) {
    // The check above has returned for a negative count, so the cast is exact. With 10 bytes
    // announced and 4 already read, a 100-byte buffer shrinks to 6.
    p = p.first(static_cast<size_t>(
        std::min<uint64_t>(p.size(), static_cast<uint64_t>(remainingContentLength_))));
  }
  IOResult got = str_->Read(p);
  remainingContentLength_ -= static_cast<int64_t>(got.n);
  if (checkContentLengthViolation()) return IOResult{.n = got.n, .err = errTooMuchData()};
  return IOResult{.n = got.n, .err = maybeReplaceError(std::move(got.err))};
}

base::Result<void> body::Close() {
  str_->CancelRead(static_cast<wire::StreamErrorCode>(ErrCode::kRequestCanceled));
  return {};
}

void hijackableBody::requestDone() {
  // test_and_set gives the earlier value, so when Read and Close both get here the callback still
  // runs once.
  if (reqDone_ && !reqDoneFired_.test_and_set()) reqDone_();
}

IOResult hijackableBody::Read(std::span<uint8_t> p) {
  IOResult got = body::Read(p);
  if (got.err) {
    requestDone();
    got.err = maybeReplaceError(std::move(got.err));
  }
  return got;
}

base::Result<void> hijackableBody::Close() {
  requestDone();
  str_->CancelRead(static_cast<wire::StreamErrorCode>(ErrCode::kRequestCanceled));
  return {};
}

}  // namespace quic::http3
