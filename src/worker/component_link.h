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
  ComponentConnector(asio::io_context& io, std::optional<webtransport::Sha256Digest> pin)
      : io_(io), pin_(pin) {}

  webtransport::Result<std::unique_ptr<EndpointLink>> create_endpoint() override;

 private:
  asio::io_context& io_;
  std::optional<webtransport::Sha256Digest> pin_;
  // Loaded by the first attempt that checks certificates the standard way, kept for the rest.
  std::shared_ptr<webtransport::TrustRoots> trust_roots_ =
      std::make_shared<webtransport::TrustRoots>();
};

}  // namespace orvane::worker
