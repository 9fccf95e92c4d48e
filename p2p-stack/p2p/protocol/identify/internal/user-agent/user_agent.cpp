/*
 * Turns a build record into the agent string, falling back to a fixed name when there is no usable
 * version, and keeps the string for this program after its first use.
 */
#include "p2p-stack/p2p/protocol/identify/internal/user-agent/user_agent.h"

#include <fmt/format.h>

namespace p2p::identify::useragent {
namespace {

constexpr const char* kFallback = "zerla-p2p";

}  // namespace

std::string FromBuildInfo(const std::optional<BuildInfo>& info) {
  if (!info || info->Version.empty()) return kFallback;
  std::string version = info->Version;
  if (version == base::kDevelVersion) {
    // substr stops at the end of a shorter revision, so "abc" stays "abc".
    version = info->Revision.substr(0, 9);
    if (info->Modified) version += "-dirty";
  }
  return fmt::format("{}@{}", info->ModulePath, version);
}

const std::string& DefaultUserAgent() {
  // Never destroyed, so the returned reference stays valid even during static destruction.
  static const std::string& agent = *new std::string(FromBuildInfo(base::ReadBuildInfo()));
  return agent;
}

}  // namespace p2p::identify::useragent
