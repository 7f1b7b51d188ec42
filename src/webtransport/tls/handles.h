/*
 * Gives GnuTLS sessions, credentials and X.509 certificates a single owner that frees each with
 * its matching GnuTLS call. unique_ptr skips the deleter for null, so an empty handle frees
 * nothing. A session must go before the credentials it uses.
 */
#pragma once

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <memory>

namespace orvane::webtransport::tls {

struct SessionDeleter {
  void operator()(gnutls_session_int* session) const { gnutls_deinit(session); }
};
struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_st* credentials) const {
    gnutls_certificate_free_credentials(credentials);
  }
};
struct CertificateDeleter {
  void operator()(gnutls_x509_crt_int* certificate) const { gnutls_x509_crt_deinit(certificate); }
};

using SessionHandle = std::unique_ptr<gnutls_session_int, SessionDeleter>;
using CredentialsHandle = std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter>;
using CertificateHandle = std::unique_ptr<gnutls_x509_crt_int, CertificateDeleter>;

}  // namespace orvane::webtransport::tls
