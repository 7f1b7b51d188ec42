#pragma once

#include <memory>
#include <optional>

#include "webtransport/client_config.h"
#include "webtransport/trust_roots.h"

namespace orvane::worker {

// The configuration of one connection attempt: with a pin, only a certificate of
// that digest is accepted; without one, the system's trusted roots and the host
// name decide, the roots taken from trust_roots. Everything not set here keeps the
// component's defaults.
webtransport::ClientConfig build_client_configuration(
    const std::optional<webtransport::Sha256Digest>& pin,
    std::shared_ptr<webtransport::TrustRoots> trust_roots);

}  // namespace orvane::worker
