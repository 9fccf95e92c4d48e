/*
 * Loads the management API's settings from YAML, and the certificate and key they name, reporting
 * failures as results rather than exceptions. All files pass through one reader that checks type,
 * permissions and size on the open descriptor before it reads. The YAML helpers throw on a
 * malformed list, and LoadSettings catches that and puts the file's path in front. The credentials
 * are loaded in a separate step from settings already read.
 */
#include "internal/webServer/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/unique_fd.h"

namespace zerla::webServer {
namespace {

// Settings and keys are a few KiB; a larger file is not one of ours.
constexpr off_t kMaxFileSize = 1 << 20;

// Absent, null and non-scalar values all become "", so a list given as controller_user is not
// reported but looks unset. A number is taken as its text.
std::string Text(const YAML::Node& parent, const char* key) {
  const YAML::Node node = parent[key];
  return node && node.IsScalar() ? node.as<std::string>() : std::string();
}

// A list of texts; absent is empty, anything but a list of texts is an error.
std::vector<std::string> Texts(const YAML::Node& parent, const char* key) {
  // A key written without a value is null, not absent, and so fails the list check below; only
  // leaving the key out gives an empty list.
  const YAML::Node node = parent[key];
  std::vector<std::string> out;
  if (!node) return out;
  if (!node.IsSequence()) throw YAML::Exception(node.Mark(), fmt::format("{} is no list", key));
  for (const YAML::Node& item : node) {
    if (!item.IsScalar())
      throw YAML::Exception(item.Mark(), fmt::format("{} holds a non-text", key));
    out.push_back(item.as<std::string>());
  }
  return out;
}

// The whole of a small regular file; with `owner_only` one that group or others may use is
// refused.
base::Result<std::string> ReadSmallFile(const std::string& path, bool owner_only) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. The checks below
  // use the descriptor, so they apply to the very file that is read even if the path is replaced
  // meanwhile.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("open {}", path)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("stat {}", path)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::Error(fmt::format("{} is no file", path)));
  // The mask 077 covers the group and other bits: 0640 & 077 is 040 and is refused, while 0600 and
  // 0400 give 0 and pass.
  if (owner_only && (st.st_mode & 077) != 0) {
    return std::unexpected(base::Error(fmt::format(
        "{} has mode {:04o}: it holds secrets and must be 0600", path, st.st_mode & 07777)));
  }
  if (st.st_size > kMaxFileSize) {
    return std::unexpected(
        base::Error(fmt::format("{} is larger than {} bytes", path, kMaxFileSize)));
  }
  // Sized from fstat, so bytes appended after that are not read. The loop handles short reads and
  // repeats a read interrupted by a signal.
  std::string data(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Wrap(base::Errno(errno), fmt::format("read {}", path)));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // If the file shrank meanwhile, read returned 0 early; this cuts off the zero bytes that were
  // not filled.
  data.resize(done);
  return data;
}

}  // namespace

base::Result<std::string> ReadPrivateFile(const std::string& path) {
  return ReadSmallFile(path, true);
}

// The certificate is public and may be readable by others; the key must pass the owner-only check.
// Either path being empty counts as not set, and no file is opened then.
base::Result<std::shared_ptr<TlsCredentials>> LoadHttpsCredentials(const Settings& settings) {
  if (settings.https_certificate_file.empty() || settings.https_private_key_file.empty()) {
    return std::unexpected(base::Error("no HTTPS certificate and key set"));
  }
  auto certificate = ReadSmallFile(settings.https_certificate_file, false);
  if (!certificate) return std::unexpected(certificate.error());
  auto key = ReadPrivateFile(settings.https_private_key_file);
  if (!key) return std::unexpected(key.error());
  return LoadTlsCredentials(*certificate, *key);
}

base::Result<Settings> LoadSettings(const std::string& path) {
  auto text = ReadPrivateFile(path);
  if (!text) return std::unexpected(text.error());
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error(fmt::format("{}: {}", path, e.what())));
  }
  // A file of zero bytes parses to null and is refused here, as is a list, while "api: {}" is a
  // map and passes.
  if (!root.IsMap()) return std::unexpected(base::Error(fmt::format("{}: no settings", path)));
  Settings settings;
  // The lookups need their own try: well-formed YAML can still have the wrong shape, such as a
  // scalar where "api" should be a map or a list is expected. Sections that are left out keep
  // their empty defaults.
  try {
    const YAML::Node api = root["api"];
    if (api) {
      settings.token.signing_key = Text(api, "token_signing_key");
      settings.token.controller_user = Text(api, "controller_user");
      settings.token.controller_password = Text(api, "controller_password");
    }
    const YAML::Node https = root["https"];
    if (https) {
      settings.https_certificate_file = Text(https, "certificate_file");
      settings.https_private_key_file = Text(https, "private_key_file");
    }
    const YAML::Node link = root["controller_link"];
    if (link) {
      settings.controller_link = ControllerLinkSettings{
          .bootstrap_peer_addrs = Texts(link, "bootstrap_peer_addrs"),
          .relay_peer_addrs = Texts(link, "relay_peer_addrs"),
          .discovery_relay_addrs = Texts(link, "discovery_relay_addrs"),
          .local_relay_host = Text(link, "local_relay_host"),
          .local_relay_peer_id = Text(link, "local_relay_peer_id"),
      };
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(base::Error(fmt::format("{}: {}", path, e.what())));
  }
  return settings;
}

}  // namespace zerla::webServer
