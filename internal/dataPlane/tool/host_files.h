#pragma once

// The host files the data plane reads and switches: the ARP table, IPv4 forwarding and the
// system resolver. Fixed paths are taken below the file-system root (base/fs_root.h).

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zerla::tool {

// The kernel's ARP table from /proc/net/arp: hardware address -> IPv4 address, and the other
// way round. Lines with fewer than six fields and the heading are skipped; a later line wins.
// An unreadable file gives an empty map.
[[nodiscard]] std::map<std::string, std::string> MACToIP();
[[nodiscard]] std::map<std::string, std::string> IPToMAC();

// Writes "1" to /proc/sys/net/ipv4/ip_forward ("failed to open ip_forward file: %v",
// "failed to enable IP forwarding: %v").
[[nodiscard]] base::Result<void> EnableIPForwarding();

// With a DNS server: keeps the first resolver file in /etc/resolv-zerla-agernt.conf.buk (only
// when no backup exists) and makes /etc/resolv.conf name that server alone. With "": puts the
// backup back and removes it; nothing to do without one. Only a dotted IPv4 address is taken:
// anything else could add resolver directives of its own, and changes neither file.
[[nodiscard]] base::Result<void> ModifyReslovConf(std::string_view dns);

}  // namespace zerla::tool
