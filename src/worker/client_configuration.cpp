/*
 * Builds the settings for one connection attempt, choosing between pinned and standard certificate
 * checks.
 */
#include "worker/client_configuration.h"

#include <chrono>
#include <string>

#include "log/log.h"
#include "log/messages.h"

namespace orvane::worker {

webtransport::ClientConfig build_client_configuration(
    const std::optional<webtransport::Sha256Digest>& pin,
    std::shared_ptr<webtransport::TrustRoots> trust_roots) {
  webtransport::ClientConfig config;
  // Port 0 lets the system pick a free port.
  config.local_address = asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0);
  config.dual_stack = true;
  if (pin) {
    config.certificate_check = webtransport::PinnedCertificates{{*pin}};
  } else {
    config.certificate_check = webtransport::StandardValidation{};
    // Handed over only in this branch, since a pinned check consults no roots.
    config.trust_roots = std::move(trust_roots);
  }
  config.keep_alive = std::chrono::seconds(10);
  // Captures nothing, so the callback may be called however long the configuration lives.
  config.on_address_failed = [](const std::string& address, const webtransport::Error& reason) {
    log::warn(log::messages::kAddressFailed, address, reason.text());
  };
  return config;
}

}  // namespace orvane::worker
