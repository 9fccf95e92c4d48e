#include "base/testing/after_exit.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace base::testing {
namespace {

const std::function<bool()>* pending = nullptr;

void RunPending() {
  if (pending != nullptr && !(*pending)()) _exit(1);
}

// Exit handlers and the destructors of static values run in the reverse order of their
// registration: registered before any ordinary static initialiser, this handler runs after them.
// OpenSSL's own clean-up at exit is not ours to judge here: it is kept from registering.
struct Registration {
  Registration() {
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    std::atexit(RunPending);
  }
};
__attribute__((init_priority(101))) const Registration registration;

}  // namespace

void CheckAfterStaticsAreDestroyed(std::function<bool()> check) {
  pending = new std::function<bool()>(std::move(check));
}

}  // namespace base::testing
