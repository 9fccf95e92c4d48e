/*
 * Writes small YAML files with chosen permissions into a temporary directory and checks what the
 * settings loader makes of them. One test reads back the values of a valid file, the other runs a
 * table of refused files and matches a part of each error text.
 */
#include "internal/webServer/settings.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace zerla::webServer {
namespace {

using ::testing::HasSubstr;

TEST(SettingsTest, ReadsItsValuesFromAnOwnerOnlyFile) {
  base::testing::TempDir dir;
  // The file names the certificate and key by paths that need not exist, because loading the
  // settings only stores them.
  const std::string path = dir.WriteFile("settings.yaml", R"(api:
  token_signing_key: "k3y"
  controller_user: ctl
  controller_password: "p w"
https:
  certificate_file: /etc/zerla-agent/https.crt
  private_key_file: /etc/zerla-agent/https.key
controller_link:
  bootstrap_peer_addrs: ["/dns4/a.example/udp/4001/quic-v1/p2p/A", "/dns4/b.example/udp/4001/quic-v1/p2p/B"]
  discovery_relay_addrs: ["/dns4/r.example/udp/4002/quic-v1/p2p/R"]
  local_relay_host: relay.local
  local_relay_peer_id: L
)");
  // Set explicitly, because the loader refuses group and other bits and the umask should not
  // decide the result.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto settings = LoadSettings(path);
  ASSERT_TRUE(settings.has_value()) << settings.error().Message();
  EXPECT_EQ(settings->token.signing_key, "k3y");
  EXPECT_EQ(settings->token.controller_user, "ctl");
  EXPECT_EQ(settings->token.controller_password, "p w");
  EXPECT_EQ(settings->https_certificate_file, "/etc/zerla-agent/https.crt");
  EXPECT_EQ(settings->https_private_key_file, "/etc/zerla-agent/https.key");
  const ControllerLinkSettings& link = settings->controller_link;
  EXPECT_EQ(link.bootstrap_peer_addrs,
            (std::vector<std::string>{"/dns4/a.example/udp/4001/quic-v1/p2p/A",
                                      "/dns4/b.example/udp/4001/quic-v1/p2p/B"}));
  // The key is left out of the file on purpose: an absent list is empty and no error, unlike one
  // of the wrong type.
  EXPECT_EQ(link.relay_peer_addrs, std::vector<std::string>{});
  EXPECT_EQ(link.discovery_relay_addrs,
            std::vector<std::string>{"/dns4/r.example/udp/4002/quic-v1/p2p/R"});
  EXPECT_EQ(link.local_relay_host, "relay.local");
  EXPECT_EQ(link.local_relay_peer_id, "L");
}

// Each case fails at one stage: opening, the permission check, parsing, the check for a map at the
// root, or the reading of a list.
TEST(SettingsTest, RefusesWhatIsNotASoundSettingsFile) {
  base::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    mode_t mode;
    const char* error;
  };
  // Mode 0644 leaves 044 under the loader's mask and 0620 leaves 020, so write access alone is
  // enough for a refusal. For broken YAML only the file name is expected, as the rest of the
  // message is the parser's own wording.
  const Case cases[] = {
      {"missing", nullptr, 0600, "no such file"},
      {"readable by others", "api: {}\n", 0644, "has mode 0644: it holds secrets and must be 0600"},
      {"writable by the group", "api: {}\n", 0620, "must be 0600"},
      {"not YAML", "api: [unclosed\n", 0600, "settings.yaml"},
      {"a list", "- a\n", 0600, "no settings"},
      {"peers not a list", "controller_link: {relay_peer_addrs: x}\n", 0600,
       "relay_peer_addrs is no list"},
      {"a peer not a text", "controller_link: {bootstrap_peer_addrs: [[a]]}\n", 0600,
       "bootstrap_peer_addrs holds a non-text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the file is removed first. Otherwise a case without content
    // would find the file of an earlier one.
    const std::string path = dir.Join("settings.yaml");
    ::unlink(path.c_str());
    if (c.content) {
      (void)dir.WriteFile("settings.yaml", c.content);
      // chmod gives the exact mode, whereas a mode passed at creation would be reduced by the
      // umask and could hide the bits under test.
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    auto settings = LoadSettings(path);
    ASSERT_FALSE(settings.has_value());
    EXPECT_THAT(settings.error().Message(), HasSubstr(c.error));
  }
  // Nothing has a built-in value: an empty file leaves every setting empty.
  const std::string path = dir.WriteFile("empty.yaml", "api: {}\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto empty = LoadSettings(path);
  // "api: {}" has a map at its root and therefore loads, with the missing keys read as empty text.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->token.signing_key, "");
}

}  // namespace
}  // namespace zerla::webServer
