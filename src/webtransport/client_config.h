#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <asio/ip/udp.hpp>

#include "webtransport/result.h"
#include "webtransport/udp/send_batching.h"
#include "webtransport/udp/socket_buffers.h"

namespace orvane::webtransport {

class TrustRoots;

using Sha256Digest = std::array<std::uint8_t, 32>;

// Accept only leaf certificates whose SHA-256 digest is in the set (with the
// short-lived ECDSA P-256 rules browsers apply to pinned certificates).
struct PinnedCertificates {
  std::vector<Sha256Digest> digests;
};

// Chain to trusted roots and check the host name. An empty trust file means the
// system trust store; a file is for tests only.
struct StandardValidation {
  std::string trust_file;
};

using CertificateCheck = std::variant<PinnedCertificates, StandardValidation>;

struct ClientConfig {
  asio::ip::udp::endpoint local_address{asio::ip::address_v6::any(), 0};
  bool dual_stack = true;
  CertificateCheck certificate_check = StandardValidation{};
  std::chrono::milliseconds keep_alive{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // Covers the QUIC handshake and the CONNECT response together, for all of the
  // host's addresses.
  std::chrono::milliseconds connect_deadline{std::chrono::seconds(10)};
  // Receive and send buffer sizes asked of the system, which may grant less.
  int socket_buffer_bytes = kSocketBufferRequest;
  SendBatching send_batching = SendBatching::Automatic;
  // Told of each address that failed while another one is still to be tried, with
  // the address as text ("[::1]:4433") and why; the last failure is connect's result.
  std::function<void(const std::string& address, const Error& reason)> on_address_failed;
  // Where standard certificate checks take their roots from, loaded once for every session
  // given the same object; empty: each session loads its own.
  std::shared_ptr<TrustRoots> trust_roots;
};

}  // namespace orvane::webtransport
