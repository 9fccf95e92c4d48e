/*
 * Maps payload types to factories for blank records, behind a reader-writer lock. RegisterType
 * learns the key by making one blank and asking for its Codec, and envelope decoding later looks
 * up the same bytes to get an empty record to fill.
 */
#include "p2p-stack/core/record/record.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/sync.h"

namespace p2p::record {
namespace {

struct Registry {
  base::RWMutex mu;
  std::map<base::Bytes, RecordFactory> factories;
};

// Built on first use, so registrations from static initialisers of other files find it.
Registry& TheRegistry() {
  static Registry& registry = *new Registry();
  return registry;
}

}  // namespace

void RegisterType(RecordFactory make_blank) {
  // The factory runs before the lock is taken, so registration holds it only for the map update.
  base::Bytes codec = make_blank()->Codec();
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mu);
  registry.factories[std::move(codec)] = make_blank;
}

base::Result<std::unique_ptr<Record>> BlankRecordForPayloadType(base::ByteSpan payload_type) {
  static const base::Error& kNotRegistered = *new base::Error("payload type is not registered");
  Registry& registry = TheRegistry();
  std::shared_lock lock(registry.mu);
  auto it = registry.factories.find(base::Bytes(payload_type.begin(), payload_type.end()));
  if (it == registry.factories.end()) return std::unexpected(kNotRegistered);
  return it->second();
}

}  // namespace p2p::record
