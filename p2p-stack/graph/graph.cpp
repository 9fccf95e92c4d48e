/*
 * Builds a graph of parts from a list of entries, then runs their start and stop hooks. New
 * registers the providers and then runs the invocations; these reach back through the Resolver
 * into get and group, which call build to run constructors on demand. A provider's index in
 * providers_ is what ties by_key_, by_group_, values_ and building_ together. A failure in New
 * lands in err_, which Start checks before it runs a hook.
 */
#include "p2p-stack/graph/graph.h"

#include <fmt/format.h>

namespace p2p::graph {

void Lifecycle::Append(Hook hook) { hooks_.push_back(Entry{.hook = std::move(hook)}); }

Lifecycle& Resolver::lifecycle() { return app_.lifecycle_; }

Entry Invoke(std::function<base::Result<void>(Resolver&)> fn) {
  Entry e;
  e.kind = Entry::Kind::kInvoke;
  e.invoke = std::move(fn);
  return e;
}

Entry WithLogger(EventLogger logger) {
  Entry e;
  e.kind = Entry::Kind::kLogger;
  e.logger = std::move(logger);
  return e;
}

std::unique_ptr<App> App::New(std::vector<Entry> entries) {
  std::unique_ptr<App> app(new App());
  std::vector<Entry> invocations;
  // The logger first, wherever it sits, so that it sees every event.
  for (Entry& e : entries) {
    if (e.kind == Entry::Kind::kLogger) app->logger_ = std::move(e.logger);
  }
  for (Entry& e : entries) {
    switch (e.kind) {
      case Entry::Kind::kLogger:
        break;
      case Entry::Kind::kInvoke:
        invocations.push_back(std::move(e));
        break;
      case Entry::Kind::kProvide: {
        const size_t index = app->providers_.size();
        // Group and name share the key's string; the separate maps keep InGroup("x") and
        // Named("x") of one type apart.
        Key key{e.type, e.target.group.empty() ? e.target.name : e.target.group};
        if (!e.target.group.empty()) {
          app->by_group_[key].push_back(index);
        } else if (!app->by_key_.emplace(key, index).second) {
          // The first provider keeps the key. The duplicate is still stored, so the indexes stay
          // in step, but no invocation will run.
          app->err_ = std::unexpected(base::Error(fmt::format(
              "cannot provide {}[name={:?}]: already provided", e.type_name, key.name)));
        }
        app->logEvent(fmt::format("PROVIDE {} name={:?} group={:?}", e.type_name, e.target.name,
                                  e.target.group));
        app->providers_.push_back(std::move(e));
        break;
      }
    }
  }
  app->building_.assign(app->providers_.size(), false);
  for (Entry& inv : invocations) {
    if (!app->err_) break;
    app->logEvent("INVOKE");
    if (auto r = inv.invoke(app->resolver_); !r) app->err_ = std::unexpected(std::move(r).error());
  }
  if (!app->err_) app->logEvent(fmt::format("ERROR {}", app->err_.error().Message()));
  return app;
}

base::Result<const std::any*> App::build(size_t provider) {
  if (auto it = values_.find(provider); it != values_.end()) return &it->second;
  Entry& e = providers_[provider];
  // If A needs B and B needs A, the nested build of A finds its flag still set and fails instead
  // of recursing forever.
  if (building_[provider]) {
    return std::unexpected(base::Error(fmt::format("cycle detected building {}", e.type_name)));
  }
  building_[provider] = true;
  auto v = e.ctor(resolver_);
  building_[provider] = false;
  if (!v) return std::unexpected(std::move(v).error());
  logEvent(
      fmt::format("BUILT {} name={:?} group={:?}", e.type_name, e.target.name, e.target.group));
  // std::map does not move its elements, so this pointer holds while other parts are added.
  return &values_.emplace(provider, std::move(*v)).first->second;
}

base::Result<const std::any*> App::get(const Key& key, std::string_view type_name) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) {
    return std::unexpected(
        base::Error(fmt::format("missing type: {}[name={:?}]", type_name, key.name)));
  }
  return build(it->second);
}

base::Result<std::vector<const std::any*>> App::group(const Key& key, std::string_view) {
  std::vector<const std::any*> out;
  auto it = by_group_.find(key);
  // An unknown group is an empty result, not an error, unlike a missing key in get.
  if (it == by_group_.end()) return out;
  for (size_t provider : it->second) {
    auto v = build(provider);
    if (!v) return std::unexpected(std::move(v).error());
    out.push_back(*v);
  }
  return out;
}

base::Result<void> App::Start() {
  if (!err_) return err_;
  for (auto& entry : lifecycle_.hooks_) {
    // Lets a repeated Start go on from the hook that failed.
    if (entry.started || entry.stopped) continue;
    if (entry.hook.OnStart) {
      logEvent("HOOK OnStart");
      if (auto r = entry.hook.OnStart(); !r) return r;
    }
    entry.started = true;
  }
  return {};
}

base::Result<void> App::Stop() {
  base::Result<void> first;
  for (auto it = lifecycle_.hooks_.rbegin(); it != lifecycle_.hooks_.rend(); ++it) {
    if (it->stopped) continue;
    // Set before OnStop runs, so a failing stop is not tried again.
    it->stopped = true;
    if (!it->hook.OnStop) continue;
    logEvent("HOOK OnStop");
    // The result holds success until an error replaces it: if hook C fails and then hook A, C's
    // error is returned.
    if (auto r = it->hook.OnStop(); !r && first) first = std::move(r);
  }
  return first;
}

void App::logEvent(std::string_view event) const {
  if (logger_) logger_(event);
}

}  // namespace p2p::graph
