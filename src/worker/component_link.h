#pragma once

#include <optional>

#include <asio/io_context.hpp>

#include "webtransport/client_config.h"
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
};

}  // namespace orvane::worker
