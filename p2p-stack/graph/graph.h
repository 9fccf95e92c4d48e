#pragma once
// A small construction container: parts are provided by their constructors, built once on first
// demand and shared, and looked up by type, by type and name, or as all members of a group.
// Invocations run in the order they were added when the graph is built; constructors and
// invocations append lifecycle hooks, which start in order and stop in reverse.
//
// Threading: a graph is built, started and stopped from one thread at a time; the values it
// holds are the parts' own business. Errors: a failing constructor or invocation fails the
// build; its error is kept and returned again by Start.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.h"

namespace p2p::graph {

struct Hook {
  std::function<base::Result<void>()> OnStart;  // may be empty
  std::function<base::Result<void>()> OnStop;   // may be empty
};

class Lifecycle {
 public:
  void Append(Hook hook);

 private:
  friend class App;
  struct Entry {
    Hook hook;
    bool started = false;
    bool stopped = false;
  };
  std::vector<Entry> hooks_;
};

// Receives the graph's own events ("PROVIDE", "INVOKE", "BUILT", "HOOK", "ERROR" lines).
using EventLogger = std::function<void(std::string_view event)>;

class App;

// What a constructor or invocation sees: the parts it depends on and the lifecycle.
class Resolver {
 public:
  // The part of type T (under `name` when not empty), built now if needed.
  template <class T>
  [[nodiscard]] base::Result<T> Get(std::string_view name = {});
  // Every member of group `group` of type T, in the order they were provided.
  template <class T>
  [[nodiscard]] base::Result<std::vector<T>> Group(std::string_view group);
  [[nodiscard]] Lifecycle& lifecycle();

 private:
  friend class App;
  explicit Resolver(App& app) : app_(app) {}
  App& app_;
};

// Where a provided or supplied value goes: by type alone, under a name, or into a group.
struct Target {
  std::string name;
  std::string group;
};
[[nodiscard]] inline Target Named(std::string name) { return Target{std::move(name), {}}; }
[[nodiscard]] inline Target InGroup(std::string group) { return Target{{}, std::move(group)}; }

using AnyCtor = std::function<base::Result<std::any>(Resolver&)>;

// One entry of a graph: a provider, a supplied value, an invocation or the event logger.
struct Entry {
  enum class Kind { kProvide, kInvoke, kLogger };
  Kind kind = Kind::kProvide;
  std::type_index type = typeid(void);
  std::string type_name;
  Target target;
  AnyCtor ctor;
  std::function<base::Result<void>(Resolver&)> invoke;
  EventLogger logger;
};

// Provides T through `ctor`.
template <class T>
[[nodiscard]] Entry Provide(std::function<base::Result<T>(Resolver&)> ctor, Target target = {}) {
  Entry e;
  e.type = typeid(T);
  e.type_name = typeid(T).name();
  e.target = std::move(target);
  e.ctor = [ctor = std::move(ctor)](Resolver& r) -> base::Result<std::any> {
    auto v = ctor(r);
    if (!v) return std::unexpected(std::move(v).error());
    return std::any(std::move(*v));
  };
  return e;
}

// Provides the result of `ctor`, a shared_ptr<T>, presented as the interface I it implements.
template <class I, class T>
[[nodiscard]] Entry ProvideAs(std::function<base::Result<std::shared_ptr<T>>(Resolver&)> ctor,
                              Target target = {}) {
  return Provide<std::shared_ptr<I>>(
      [ctor = std::move(ctor)](Resolver& r) -> base::Result<std::shared_ptr<I>> {
        auto v = ctor(r);
        if (!v) return std::unexpected(std::move(v).error());
        return std::shared_ptr<I>(std::move(*v));
      },
      std::move(target));
}

// Supplies a ready value.
template <class T>
[[nodiscard]] Entry Supply(T value, Target target = {}) {
  return Provide<T>([value = std::move(value)](Resolver&) -> base::Result<T> { return value; },
                    std::move(target));
}

[[nodiscard]] Entry Invoke(std::function<base::Result<void>(Resolver&)> fn);
[[nodiscard]] Entry WithLogger(EventLogger logger);

class App {
 public:
  // Registers the entries and runs the invocations in order. Never fails itself: a build
  // failure is kept in Err() and returned by Start.
  [[nodiscard]] static std::unique_ptr<App> New(std::vector<Entry> entries);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] const base::Result<void>& Err() const { return err_; }
  // Runs the start actions in hook order; the first failure is returned and the rest do not
  // run. A graph whose build failed returns that error.
  [[nodiscard]] base::Result<void> Start();
  // Runs the stop actions in reverse hook order, each at most once, of every hook appended so
  // far, started or not: a half-built or half-started graph releases every part it made. The
  // first failure is returned; the others still run.
  base::Result<void> Stop();

  // The part of type T if it has been built; never builds it.
  template <class T>
  [[nodiscard]] const T* Built(std::string_view name = {}) const {
    auto provider = by_key_.find(Key{typeid(T), std::string(name)});
    if (provider == by_key_.end()) return nullptr;
    auto it = values_.find(provider->second);
    if (it == values_.end()) return nullptr;
    return std::any_cast<T>(&it->second);
  }

 private:
  friend class Resolver;
  App() : resolver_(*this) {}
  struct Key {
    std::type_index type;
    std::string name;
    auto operator<=>(const Key&) const = default;
  };
  base::Result<const std::any*> get(const Key& key, std::string_view type_name);
  base::Result<std::vector<const std::any*>> group(const Key& key, std::string_view type_name);
  base::Result<const std::any*> build(size_t provider);
  void logEvent(std::string_view event) const;

  Resolver resolver_;
  Lifecycle lifecycle_;
  std::vector<Entry> providers_;
  std::map<Key, size_t> by_key_;
  std::map<Key, std::vector<size_t>> by_group_;
  std::map<size_t, std::any> values_;  // by provider index
  std::vector<bool> building_;
  EventLogger logger_;
  base::Result<void> err_;
};

template <class T>
base::Result<T> Resolver::Get(std::string_view name) {
  auto v = app_.get(App::Key{typeid(T), std::string(name)}, typeid(T).name());
  if (!v) return std::unexpected(std::move(v).error());
  return std::any_cast<T>(**v);
}

template <class T>
base::Result<std::vector<T>> Resolver::Group(std::string_view group) {
  auto vs = app_.group(App::Key{typeid(T), std::string(group)}, typeid(T).name());
  if (!vs) return std::unexpected(std::move(vs).error());
  std::vector<T> out;
  out.reserve(vs->size());
  for (const std::any* v : *vs) out.push_back(std::any_cast<T>(*v));
  return out;
}

}  // namespace p2p::graph
