#pragma once

#include <ngtcp2/ngtcp2_crypto.h>

#include <string>

#include "webtransport/result.h"
#include "webtransport/tls/handles.h"

namespace orvane::webtransport::tls {

// The server's certificate and key, loaded once per endpoint.
Result<CredentialsHandle> make_server_credentials(const std::string& certificate_file,
                                                  const std::string& private_key_file);

// A TLS 1.3 server session for QUIC that accepts only ALPN h3. The session's
// pointer slot holds conn_ref, as ngtcp2's crypto helper requires.
Result<SessionHandle> make_server_session(gnutls_certificate_credentials_t credentials,
                                          ngtcp2_crypto_conn_ref* conn_ref);

}  // namespace orvane::webtransport::tls
