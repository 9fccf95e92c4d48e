#include "internal/util/http_client_factory.h"

#include <memory>
#include <mutex>

#include "base/sync.h"

namespace zerla::util {
namespace {

struct FactorySlot {
  base::Mutex mu;
  std::shared_ptr<const HTTPClientFactory> factory;
};

FactorySlot& Slot() {
  static FactorySlot* slot = new FactorySlot;  // never destroyed: clients are made until exit
  return *slot;
}

}  // namespace

void SetHTTPClientFactory(HTTPClientFactory factory) {
  std::shared_ptr<const HTTPClientFactory> next;
  if (factory) next = std::make_shared<const HTTPClientFactory>(std::move(factory));
  std::lock_guard lock(Slot().mu);
  Slot().factory.swap(next);
}

HTTPClient NewHTTPClient(base::Duration timeout) {
  std::shared_ptr<const HTTPClientFactory> factory;
  {
    std::lock_guard lock(Slot().mu);
    factory = Slot().factory;
  }
  // The factory runs outside the lock: it may be slow, and it may log.
  if (factory) return (*factory)(timeout);
  return HTTPClient(timeout > base::Duration::zero() ? timeout : kDefaultHTTPTimeout);
}

}  // namespace zerla::util
