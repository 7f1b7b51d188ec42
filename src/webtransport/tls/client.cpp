/*
 * Builds the GnuTLS objects for the client side of a QUIC handshake. Credentials come first, with
 * trusted roots only for standard validation, and the session is then configured around them. Each
 * raw object goes into an owning handle as soon as it exists, so a later error return frees it.
 * The session only refers to the credentials and the connection reference, so the caller keeps
 * both alive as long as the session uses them.
 */
#include "webtransport/tls/client.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <string>
#include <type_traits>

#include "webtransport/tls/common.h"

namespace orvane::webtransport::tls {

Result<CredentialsHandle> make_client_credentials(const CertificateCheck& check) {
  gnutls_certificate_credentials_t raw = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&raw); rv < 0) {
    return tls_error("cannot allocate TLS credentials", rv);
  }
  CredentialsHandle credentials(raw);
  if (const auto* standard = std::get_if<StandardValidation>(&check)) {
    const int loaded =
        standard->trust_file.empty()
            ? gnutls_certificate_set_x509_system_trust(credentials.get())
            : gnutls_certificate_set_x509_trust_file(
                  credentials.get(), standard->trust_file.c_str(), GNUTLS_X509_FMT_PEM);
    // Both loaders return the number of certificates taken, so only a negative value is a failure.
    if (loaded < 0) return tls_error("cannot load the trusted root certificates", loaded);
  }
  return credentials;
}

Result<SessionHandle> make_client_session(gnutls_certificate_credentials_t credentials,
                                          std::string_view server_name,
                                          ngtcp2_crypto_conn_ref* conn_ref,
                                          gnutls_certificate_verify_function* verify_callback) {
  gnutls_session_t raw = nullptr;
  // GNUTLS_KEY_SHARE_TOP sends a key share for the first group in kQuicPriorities only, X25519; a
  // server that wants another group costs one more round trip.
  if (int rv = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_KEY_SHARE_TOP); rv < 0) {
    return tls_error("cannot create the TLS session", rv);
  }
  SessionHandle session(raw);
  if (int rv = gnutls_priority_set_direct(session.get(), kQuicPriorities, nullptr); rv < 0) {
    return tls_error("cannot set TLS priorities", rv);
  }
  if (ngtcp2_crypto_gnutls_configure_client_session(session.get()) != 0) {
    return Error{"cannot prepare the TLS session for QUIC"};
  }
  gnutls_session_set_ptr(session.get(), conn_ref);
  if (int rv = gnutls_credentials_set(session.get(), GNUTLS_CRD_CERTIFICATE, credentials); rv < 0) {
    return tls_error("cannot attach TLS credentials", rv);
  }
  gnutls_session_set_verify_function(session.get(), verify_callback);

  gnutls_datum_t alpn{const_cast<unsigned char*>(kAlpnH3), sizeof kAlpnH3};
  // Mandatory makes the handshake fail when the server does not agree on h3.
  if (int rv = gnutls_alpn_set_protocols(session.get(), &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0) {
    return tls_error("cannot set ALPN", rv);
  }
  // Server names must be DNS names: IP literals go without SNI.
  if (!server_name.empty()) {
    if (int rv = gnutls_server_name_set(session.get(), GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rv < 0) {
      return tls_error("cannot set the server name", rv);
    }
  }
  return session;
}

}  // namespace orvane::webtransport::tls
