#include "p2p-stack/core/network/pnet.h"

#include <cstdlib>
#include <cstring>

namespace p2p::network {
namespace {

struct PNetError {};

// Read during static initialisation, so later changes of the environment do not flip it.
const bool kForcePrivateNetwork = ForcesPrivateNetwork(std::getenv(kEnvKeyPrivateNetwork));

}  // namespace

bool ForcesPrivateNetwork(const char* value) {
  return value != nullptr && std::strcmp(value, "1") == 0;
}

bool ForcePrivateNetwork() { return kForcePrivateNetwork; }

const base::Error& ErrNotInPrivateNetwork = *new base::Error(
    NewPNetError("privnet: private network was not configured but is enforced by the environment"));

base::Error NewPNetError(std::string message) {
  return base::Error(PNetError{}, std::move(message));
}

bool IsPNetError(const base::Error& err) { return err.IsA<PNetError>(); }

}  // namespace p2p::network
