/*
 * Derives readable names from C++ type information and answers what an EventType stands for.
 */
#include "p2p-stack/core/event/event_type.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace p2p::event {

std::string EventType::NameOf(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  // If demangling fails, the mangled name is used.
  std::string_view full = status == 0 && demangled ? demangled.get() : type.name();
  if (full.starts_with("p2p::")) full.remove_prefix(5);
  std::string name;
  name.reserve(full.size());
  for (size_t i = 0; i < full.size(); ++i) {
    // Skips the second colon as well, so "p2p::event::Foo", already cut to "event::Foo", becomes
    // "event.Foo".
    if (full.compare(i, 2, "::") == 0) {
      name += '.';
      ++i;
    } else {
      name += full[i];
    }
  }
  return name;
}

bool EventType::IsWildcard() const { return *this == WildcardSubscription(); }

std::string_view EventType::Name() const {
  if (info_ == nullptr) return "<no type>";
  return info_->name;
}

bool EventType::Holds(const Event& event) const {
  // The match is on the exact type; an event of a derived class does not count as its base.
  return info_ != nullptr && event.type() == info_->type;
}

EventType WildcardSubscription() { return EventType::Of<WildcardSubscriptionType>(); }

}  // namespace p2p::event
