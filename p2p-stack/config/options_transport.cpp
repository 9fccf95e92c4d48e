/*
 * Turns a transport constructor and its options into graph entries. Applying the option draws a
 * group name, checks each option's type against the constructor's, and then appends the
 * transport's entry followed by one entry per option. The shared group name is the link: Build
 * later collects the option list from that group.
 */
#include <cxxabi.h>
#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "base/bytes.h"
#include "base/random.h"
#include "p2p-stack/config/options.h"

namespace p2p {

namespace options_internal {

std::string TypeName(std::type_index type) {
  int status = 0;
  // The demangler allocates the name with malloc, so it is released with free. If demangling
  // fails, the mangled name is returned.
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace options_internal

namespace {

// A group name no other transport of any node draws: the options of two transports never mix.
std::string OptionGroup() {
  std::array<uint8_t, 8> b{};
  base::SecureRandom(b);
  return fmt::format("transportopt_{}", base::LoadUint64(b));
}

// Supplies `opt` into `group` under the option's own type.
graph::Entry SupplyOption(std::any opt, const std::string& group) {
  graph::Entry e;
  e.type = opt.type();
  e.type_name = options_internal::TypeName(opt.type());
  e.target = graph::InGroup(group);
  e.ctor = [opt = std::move(opt)](graph::Resolver&) -> base::Result<std::any> { return opt; };
  return e;
}

}  // namespace

Option Transport(TransportConstructor ctor, std::vector<std::any> opts) {
  return
      [ctor = std::move(ctor), opts = std::move(opts)](config::Config& cfg) -> base::Result<void> {
        // Drawn when the option is applied, not when it is made, so one Option value applied twice
        // gets two groups.
        const std::string group = OptionGroup();
        if (!opts.empty() && !ctor.OptionType()) {
          return std::unexpected(base::Error("transport constructor doesn't take any options"));
        }
        // All options are checked before the first push, so a refusal leaves cfg.Transports as it
        // was. The check above ensures that OptionType holds a value whenever this loop runs.
        for (const std::any& opt : opts) {
          if (std::type_index(opt.type()) != *ctor.OptionType()) {
            return std::unexpected(base::Errorf("transport option of type {} not assignable to {}",
                                                options_internal::TypeName(opt.type()),
                                                options_internal::TypeName(*ctor.OptionType())));
          }
        }
        cfg.Transports.push_back(graph::Provide<TransportConstructor::TransportPtr>(
            [ctor, group](graph::Resolver& r) { return ctor.Build(r, group); },
            graph::InGroup("transport")));
        for (const std::any& opt : opts) cfg.Transports.push_back(SupplyOption(opt, group));
        return {};
      };
}

}  // namespace p2p
