#pragma once

#include <memory>
#include <optional>

#include <asio/io_context.hpp>

#include "webtransport/client_config.h"
#include "webtransport/trust_roots.h"
#include "worker/connector.h"

namespace orvane::worker {

// Connects through the WebTransport component: every endpoint with the
// configuration of the pin (absent: standard validation).
class ComponentConnector final : public Connector {
 public:
  // trust_roots: shared with the other clients of the environment; null: this worker's own.
  ComponentConnector(asio::io_context& io, std::optional<webtransport::Sha256Digest> pin,
                     std::shared_ptr<webtransport::TrustRoots> trust_roots)
      : io_(io),
        pin_(pin),
        trust_roots_(trust_roots ? std::move(trust_roots)
                                 : std::make_shared<webtransport::TrustRoots>()) {}

  webtransport::Result<std::unique_ptr<EndpointLink>> create_endpoint() override;

 private:
  asio::io_context& io_;
  std::optional<webtransport::Sha256Digest> pin_;
  // Loaded by the first attempt that checks certificates the standard way, kept for the rest.
  std::shared_ptr<webtransport::TrustRoots> trust_roots_;
};

}  // namespace orvane::worker
