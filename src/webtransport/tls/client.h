#pragma once

#include <ngtcp2/ngtcp2_crypto.h>

#include <string_view>

#include "webtransport/client_config.h"
#include "webtransport/result.h"
#include "webtransport/tls/handles.h"

namespace orvane::webtransport::tls {

// Credentials for one connection attempt: the trust store for standard
// validation, nothing for pinned certificates (the verify callback decides).
Result<CredentialsHandle> make_client_credentials(const CertificateCheck& check);

// A TLS 1.3 client session for QUIC with ALPN h3. The session's pointer slot
// holds conn_ref, as ngtcp2's crypto helper requires; verify_callback runs
// during the handshake and rejects the server's certificate with non-zero.
Result<SessionHandle> make_client_session(gnutls_certificate_credentials_t credentials,
                                          std::string_view server_name,
                                          ngtcp2_crypto_conn_ref* conn_ref,
                                          gnutls_certificate_verify_function* verify_callback);

}  // namespace orvane::webtransport::tls
