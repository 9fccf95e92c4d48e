/*
 * Turns what uname reports into an image architecture name and an operating-system name.
 * GetArchitecture and GetOS make the system call and pass its strings to ArchitectureFor and
 * OSNameFor, which hold the rules and can be called with given names. /etc/os-release is read in
 * two cases: to choose the ARM variant of "armhf", and to supply the distribution ID by which
 * GetOS tells OpenWrt from other Linux systems.
 */
#include "internal/system/platform.h"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/system/proc_text.h"
#include "internal/system/system_file.h"

namespace zerla::system {

namespace {

// The ARM variant is decided from this many leading bytes of os-release; an ID= line further down
// goes unseen and leads to arm32v6.
constexpr size_t kOsReleaseHead = 512;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F can have.
std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The rest of the first line of `text` that begins with `key`, trimmed; nullopt without one.
std::optional<std::string_view> LineValue(std::string_view text, std::string_view key) {
  while (true) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.starts_with(key)) return Trim(line.substr(key.size()));
    // Tested after the key, so that a last line without a line end is still examined. The returned
    // view points into the caller's text.
    if (end == std::string_view::npos) return std::nullopt;
    text.remove_prefix(end + 1);
  }
}

// Raspbian and Alpine build their armhf for ARMv6; every other distribution for ARMv7.
std::string ArmhfVariant() {
  if (!SystemPathExists("/etc/os-release")) return "arm32v6";
  auto head = ReadSystemFile("/etc/os-release", kOsReleaseHead);
  // This search also matches inside "VERSION_ID=". Such a file passes here, LineValue then finds
  // no line beginning with "ID=", and the result is arm32v7.
  if (!head || head->find("ID=") == std::string::npos) return "arm32v6";
  std::optional<std::string_view> id = LineValue(*head, "ID=");
  if (id && (*id == "alpine" || *id == "raspbian")) return "arm32v6";
  return "arm32v7";
}

// The distribution's ID from /etc/os-release, without quotes; empty when unknown.
std::string PlatformName() {
  auto text = ReadSystemFile("/etc/os-release");
  if (!text) return "";
  std::string_view id = LineValue(*text, "ID=").value_or("");
  // The length test keeps a lone quote character from counting as a pair, for which size() - 2
  // would wrap around.
  if (id.size() >= 2 && (id.front() == '"' || id.front() == '\'') && id.back() == id.front()) {
    id = id.substr(1, id.size() - 2);
  }
  // Copied into a string because `id` points into `text`, which ends with this function.
  return std::string(id);
}

}  // namespace

std::string ArchitectureFor(std::string_view machine) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTable = {{
      {"i386", "i386"},
      {"i486", "i386"},
      {"i586", "i386"},
      {"i686", "i386"},
      {"armel", "arm32v5"},
      {"armv7", "arm32v7"},
      {"armv7l", "arm32v7"},
      {"amd64", "amd64"},
      {"x86_64", "amd64"},
      {"arm64", "arm64v8"},
      {"aarch64", "arm64v8"},
      {"s390x", "s390x"},
      {"riscv64", "riscv64"},
      {"ppc64el", "ppc64le"},
      {"ppc64le", "ppc64le"},
      {"mips64el", "mips64le"},
  }};
  // Comes before the table because the answer depends on the distribution and not on the name
  // alone.
  if (machine == "armhf") return ArmhfVariant();
  for (const auto& [type, name] : kTable) {
    if (type == machine) return std::string(name);
  }
  return "";
}

std::string GetArchitecture() {
  utsname uts{};
  if (::uname(&uts) != 0) return "";
  // strnlen keeps the read within the array even if no terminator is found.
  return ArchitectureFor(std::string_view(uts.machine, ::strnlen(uts.machine, sizeof uts.machine)));
}

// `os` is compared as it is and must be in lower case, so GetOS lowers "Linux" first; `platform`
// may have any case.
std::string OSNameFor(std::string_view os, std::string_view platform) {
  if (os == "windows") return "Windows";
  if (os == "darwin") return "macOS";
  if (os == "linux")
    return Lower(platform).find("openwrt") != std::string::npos ? "OpenWrt" : "Linux";
  return "unknown";
}

Fact GetOS() {
  utsname uts{};
  if (::uname(&uts) != 0)
    return Fact{.text = "unknown", .error = base::Wrap(base::Errno(errno), "uname")};
  // An unreadable os-release gives an empty platform name, which on Linux results in "Linux" and
  // no error.
  return OkFact(OSNameFor(Lower(uts.sysname), PlatformName()));
}

}  // namespace zerla::system
