// The configuration file and the profile list are read from disk and may hold anything: both
// decoders must answer with a value or an error, and whatever decodes must survive being
// written and read back unchanged. Each input is tried alone and as a value inside a valid
// file, so that mutation reaches the scalar rules without having to build the structure first.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/config_yaml.h"
#include "internal/profile/profile_yaml.h"

namespace {

void Fail(const char* what) {
  std::fprintf(stderr, "%s changed on a write and read back\n", what);
  std::abort();
}

void CheckConfig(std::string_view text) {
  auto config = zerla::config::DecodeConfig(text);
  if (!config) return;
  auto encoded = zerla::config::EncodeConfig(*config);
  if (!encoded) return;
  auto again = zerla::config::DecodeConfig(*encoded);
  if (!again || !(*again == *config)) Fail("configuration");
}

void CheckProfiles(std::string_view text) {
  auto profiles = zerla::profile::DecodeProfiles(text);
  if (!profiles) return;
  auto encoded = zerla::profile::EncodeProfiles(*profiles);
  if (!encoded) return;
  auto again = zerla::profile::DecodeProfiles(*encoded);
  if (!again || *again != *profiles) Fail("profile list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckConfig(input);
  CheckProfiles(input);
  CheckConfig("agent:\n  host_name: " + std::string(input) + "\nmgmt: {http_port: \"0\"}\n");
  CheckProfiles("profiles:\n  - name: " + std::string(input) +
                "\n    database_name: zerla-agent.db\n    in_used: true\n");
  return 0;
}
