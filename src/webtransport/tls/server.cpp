/*
 * Builds the GnuTLS objects for the server side of a QUIC handshake: credentials from a PEM
 * certificate and key, then sessions that use them. Unlike the client code, it installs no verify
 * callback, and it requests no certificate from the client. A step that fails returns an error,
 * and the owning handle frees what was made before it.
 */
#include "webtransport/tls/server.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "webtransport/tls/common.h"

namespace orvane::webtransport::tls {

Result<CredentialsHandle> make_server_credentials(const std::string& certificate_file,
                                                  const std::string& private_key_file) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) {
    return tls_error("cannot allocate TLS credentials", rv);
  }
  CredentialsHandle credentials(raw);
  if (int rv = gnutls_certificate_set_x509_key_file(credentials.get(), certificate_file.c_str(),
                                                    private_key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    // GnuTLS reports one code for the pair, so the message names both files.
    return tls_error(
        "cannot load the certificate '" + certificate_file + "' and key '" + private_key_file + "'",
        rv);
  }
  return credentials;
}

Result<SessionHandle> make_server_session(gnutls_certificate_credentials_t credentials,
                                          ngtcp2_crypto_conn_ref* conn_ref) {
  gnutls_session_t raw = nullptr;
  // No session tickets: resumption is not offered.
  if (int rv = gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET); rv < 0) {
    return tls_error("cannot create the TLS session", rv);
  }
  SessionHandle session(raw);
  if (int rv = gnutls_priority_set_direct(session.get(), kQuicPriorities, nullptr); rv < 0) {
    return tls_error("cannot set TLS priorities", rv);
  }
  if (ngtcp2_crypto_gnutls_configure_server_session(session.get()) != 0) {
    return Error{"cannot prepare the TLS session for QUIC"};
  }
  gnutls_session_set_ptr(session.get(), conn_ref);
  // The session keeps a pointer to the credentials, not a copy, so they must outlive it.
  if (int rv = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials); rv < 0) {
    return tls_error("cannot attach TLS credentials", rv);
  }
  gnutls_datum_t alpn{const_cast<unsigned char*>(kAlpnH3), sizeof kAlpnH3};
  // A client that does not offer h3 is refused during the handshake.
  if (int rv = gnutls_alpn_set_protocols(session.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) {
    return tls_error("cannot set ALPN", rv);
  }
  return session;
}

}  // namespace orvane::webtransport::tls
