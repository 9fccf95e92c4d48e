#pragma once

// The parts of a UPnP root device description that gateway discovery uses, read by a small
// bounded reader of our own: every service of the root device and of all nested devices is kept
// (the library's own parser keeps only the first WAN services).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace p2p::internal::nat {

struct Service {
  std::string serviceType;
  std::string controlURL;
};

struct Device {
  std::string deviceType;
  std::vector<Service> services;
  std::vector<Device> devices;
};

struct RootDevice {
  std::string urlBase;  // empty when the description names none
  Device device;
};

// Limits on what one description can make us hold.
inline constexpr size_t kMaxDepth = 32;
inline constexpr size_t kMaxDevices = 64;
inline constexpr size_t kMaxServices = 256;

// Fails on a document that is not well nested, has no root device, or passes a limit.
[[nodiscard]] base::Result<RootDevice> ParseDescription(std::string_view xml);

// Calls `fn` with each service of the root device, then of its nested devices, depth first.
void VisitServices(const RootDevice& root, const std::function<void(const Service&)>& fn);

// The text with the five predefined XML entities and numeric references decoded.
[[nodiscard]] std::string XMLUnescape(std::string_view text);
// The text with &, <, >, " and ' escaped.
[[nodiscard]] std::string XMLEscape(std::string_view text);

}  // namespace p2p::internal::nat
