#pragma once

// EventType: names a record type on the bus. Emitters and subscribers of the same C++ type get
// the same EventType, compared by identity; Name() is the type's name as logs and metrics show
// it ("event.EvtLocalReachabilityChanged"). A default EventType names no type at all.

#include <any>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>

namespace p2p::event {

// An event is any copyable record; each subscriber receives its own copy.
using Event = std::any;

class EventType {
 public:
  EventType() = default;
  template <typename T>
  [[nodiscard]] static EventType Of();

  // False for the default value, which names no type.
  [[nodiscard]] bool Valid() const { return info_ != nullptr; }
  [[nodiscard]] bool IsWildcard() const;
  // The C++ name with the "p2p::" prefix dropped and "::" written as ".".
  [[nodiscard]] std::string_view Name() const;
  // True when `event` holds a value of this type.
  [[nodiscard]] bool Holds(const Event& event) const;
  // The name Name() gives for `type`.
  [[nodiscard]] static std::string NameOf(const std::type_info& type);

  friend bool operator==(const EventType& a, const EventType& b) { return a.info_ == b.info_; }

 private:
  struct Info {
    const std::type_info& type;
    std::string name;
  };
  explicit EventType(const Info* info) : info_(info) {}

  friend struct std::hash<EventType>;
  const Info* info_ = nullptr;
};

// The type of the one wildcard value: a subscription to it receives every event of every type.
struct WildcardSubscriptionType {};
[[nodiscard]] EventType WildcardSubscription();

template <typename T>
EventType EventType::Of() {
  static const Info& info = *new Info{typeid(T), NameOf(typeid(T))};
  return EventType(&info);
}

}  // namespace p2p::event

template <>
struct std::hash<p2p::event::EventType> {
  size_t operator()(const p2p::event::EventType& t) const noexcept {
    return std::hash<const void*>()(t.info_);
  }
};
