#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "webtransport/client_config.h"

namespace orvane::webtransport {

// Why a server certificate was refused: the text names the reason and the
// TLS alert is the one sent to the server in the CONNECTION_CLOSE.
struct CertificateRejection {
  std::string reason;
  std::uint8_t alert;
};

inline constexpr std::uint8_t kAlertBadCertificate = 42;
inline constexpr std::uint8_t kAlertCertificateExpired = 45;
inline constexpr std::uint8_t kAlertUnknownCa = 48;

// Longest validity a pinned certificate may have: 14 days.
inline constexpr std::int64_t kMaxPinnedValiditySeconds = 1'209'600;

// The rules for certificates accepted by digest, applied in order: DER X.509,
// currently valid, validity at most 14 days, ECDSA P-256 key, digest in the set.
std::optional<CertificateRejection> check_pinned_certificate(
    std::span<const std::uint8_t> der, const PinnedCertificates& pins,
    std::chrono::system_clock::time_point now);

// Chain to the credentials' trust store and host name, for a live handshake.
std::optional<CertificateRejection> check_standard_certificate(gnutls_session_t session,
                                                               std::string_view host);

// The server's leaf certificate as presented in the handshake (DER).
std::span<const std::uint8_t> peer_leaf_certificate(gnutls_session_t session);

}  // namespace orvane::webtransport
