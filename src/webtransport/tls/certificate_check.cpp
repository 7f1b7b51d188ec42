/*
 * Decides whether a server's certificate is acceptable, either against pinned digests or through
 * GnuTLS's chain and host name verification. Both checks return nullopt for acceptance and
 * otherwise a reason with the TLS alert to send. The pinned check needs only DER bytes and a time,
 * and stops at the first rule that fails. The standard check reads the certificates from the
 * session, so the peer's chain must have arrived.
 */
#include "webtransport/tls/certificate_check.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <string>

#include "webtransport/tls/handles.h"

namespace orvane::webtransport {
namespace {

CertificateRejection rejection(std::string_view reason, std::uint8_t alert) {
  return {"certificate rejected: " + std::string(reason), alert};
}

bool is_p256_ec_key(gnutls_x509_crt_t certificate) {
  // A failed query returns a negative code, which also differs from GNUTLS_PK_ECDSA and so yields
  // false.
  if (gnutls_x509_crt_get_pk_algorithm(certificate, nullptr) != GNUTLS_PK_ECDSA) return false;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{}, y{};
  if (gnutls_x509_crt_get_pk_ecc_raw(certificate, &curve, &x, &y) < 0) return false;
  // GnuTLS allocates both coordinates for the caller; only the curve matters here, so they are
  // released at once.
  gnutls_free(x.data);
  gnutls_free(y.data);
  return curve == GNUTLS_ECC_CURVE_SECP256R1;
}

std::optional<Sha256Digest> sha256(std::span<const std::uint8_t> der) {
  Sha256Digest digest{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest.data()) < 0) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::optional<CertificateRejection> check_pinned_certificate(
    std::span<const std::uint8_t> der, const PinnedCertificates& pins,
    std::chrono::system_clock::time_point now) {
  gnutls_x509_crt_t raw = nullptr;
  if (der.empty() || gnutls_x509_crt_init(&raw) < 0) {
    return rejection("not a DER-encoded X.509 certificate", kAlertBadCertificate);
  }
  tls::CertificateHandle certificate(raw);
  const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()),
                             static_cast<unsigned int>(der.size())};
  if (gnutls_x509_crt_import(certificate.get(), &datum, GNUTLS_X509_FMT_DER) < 0) {
    return rejection("not a DER-encoded X.509 certificate", kAlertBadCertificate);
  }

  const std::int64_t not_before = gnutls_x509_crt_get_activation_time(certificate.get());
  const std::int64_t not_after = gnutls_x509_crt_get_expiration_time(certificate.get());
  if (not_before == -1 || not_after == -1) {
    return rejection("validity period cannot be read", kAlertBadCertificate);
  }
  const std::int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (now_seconds < not_before) return rejection("not yet valid", kAlertCertificateExpired);
  if (now_seconds > not_after) return rejection("expired", kAlertCertificateExpired);

  // The time checks leave not_before <= now <= not_after, so only two equal times are stopped
  // here.
  if (not_after <= not_before) {
    return rejection("validity period ends before it starts", kAlertUnknownCa);
  }
  // Exactly 1,209,600 seconds passes; 1,209,601 does not.
  if (not_after - not_before > kMaxPinnedValiditySeconds) {
    return rejection("validity period exceeds 14 days", kAlertUnknownCa);
  }
  if (!is_p256_ec_key(certificate.get())) {
    return rejection("public key is not ECDSA P-256", kAlertUnknownCa);
  }
  // The digest covers the DER bytes as received, and a failed hash is refused like a mismatch. An
  // empty pin set accepts nothing.
  const auto digest = sha256(der);
  if (!digest ||
      std::find(pins.digests.begin(), pins.digests.end(), *digest) == pins.digests.end()) {
    return rejection("SHA-256 digest matches no pinned certificate hash", kAlertUnknownCa);
  }
  return std::nullopt;
}

std::optional<CertificateRejection> check_standard_certificate(gnutls_session_t session,
                                                               std::string_view host) {
  const std::string hostname(host);
  unsigned int status = 0;
  // A negative result means that verification could not run; a check that ran and failed is
  // reported in status instead.
  if (gnutls_certificate_verify_peers3(session, hostname.c_str(), &status) < 0) {
    return rejection("the server presented no usable certificate", kAlertBadCertificate);
  }
  if (status == 0) return std::nullopt;

  gnutls_datum_t text{};
  std::string reason = "verification failed";
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0) {
    reason.assign(reinterpret_cast<const char*>(text.data), text.size);
    gnutls_free(text.data);
  }
  std::uint8_t alert = kAlertBadCertificate;
  if (status & (GNUTLS_CERT_EXPIRED | GNUTLS_CERT_NOT_ACTIVATED)) alert = kAlertCertificateExpired;
  // Tested last so that it wins: an expired certificate from an unknown signer gets alert 48, not
  // 45.
  if (status & GNUTLS_CERT_SIGNER_NOT_FOUND) alert = kAlertUnknownCa;
  return rejection(reason, alert);
}

std::span<const std::uint8_t> peer_leaf_certificate(gnutls_session_t session) {
  unsigned int count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) return {};
  // The first entry is the peer's own certificate. The span borrows the session's memory and must
  // not outlive it.
  return {chain[0].data, chain[0].size};
}

}  // namespace orvane::webtransport
