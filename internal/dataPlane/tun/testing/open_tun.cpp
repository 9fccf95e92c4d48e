/*
 * Opens a TUN device with one address and brings it up, moving it to the caller only after the
 * last check, since closing its descriptor would remove the device.
 */
#include "internal/dataPlane/tun/testing/open_tun.h"

#include <utility>

#include <gtest/gtest.h>

#include "base/testing/assert_ok.h"

namespace zerla::tun::testing {

void OpenUp(std::string_view name, std::string cidr, std::optional<TUN>& out) {
  const Option options[] = {WithAddress(std::move(cidr))};
  Opened opened = New(name, options);
  ASSERT_TRUE(opened.result.has_value()) << opened.result.error().Message();
  ASSERT_TRUE(opened.tun.has_value());
  ASSERT_OK(opened.tun->Up());
  out.emplace(std::move(*opened.tun));
}

}  // namespace zerla::tun::testing
