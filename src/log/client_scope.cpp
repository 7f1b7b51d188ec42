#include "log/client_scope.h"

namespace orvane::log {
namespace {

// Per thread, so that a record names the client whose work wrote it without every log
// statement having to pass it along.
thread_local std::optional<ClientTag> scoped_client;

}  // namespace

ClientScope::ClientScope(const ClientTag& mac) : previous_(scoped_client) {
  scoped_client = mac;
}

ClientScope::~ClientScope() {
  scoped_client = previous_;
}

const std::optional<ClientTag>& current_client() {
  return scoped_client;
}

}  // namespace orvane::log
