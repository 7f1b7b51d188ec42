/*
 * Holds the TLS settings that the client and server sessions share, and turns GnuTLS error codes
 * into errors.
 */
#pragma once

#include <gnutls/gnutls.h>

#include <string>
#include <string_view>

#include "webtransport/result.h"

namespace orvane::webtransport::tls {

// TLS 1.3 only; QUIC forbids the middlebox compatibility mode.
inline constexpr const char* kQuicPriorities =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:"
    "+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1";

// No terminating zero, so sizeof gives 2, the exact length GnuTLS is told.
inline constexpr unsigned char kAlpnH3[] = {'h', '3'};

inline Error tls_error(std::string_view what, int code) {
  return Error{std::string(what) + ": " + gnutls_strerror(code)};
}

}  // namespace orvane::webtransport::tls
