/*
 * Generates a certificate for the current time, then reads its PEM file back through GnuTLS, so
 * most checks hold for what is on disk and not only for what the object reports. The object lives
 * in an inner block, while the directory path is kept outside it and so can still be looked up
 * once the object is destroyed.
 */
#include "relay/certificate.h"

#include <gnutls/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "webtransport/tls/handles.h"

namespace orvane::relay {
namespace {

// What a pinning client checks: ECDSA P-256, at most 14 days, valid now, the digest it is
// given, and names for the loopback addresses.
TEST(GeneratedCertificate, IsPinnableForLoopbackAndGoesWithItsDirectory) {
  const auto now = std::chrono::system_clock::now();
  std::filesystem::path directory;
  {
    auto generated = GeneratedCertificate::create(now);
    ASSERT_TRUE(generated.ok()) << generated.error().text();
    const auto& certificate = generated.value();
    directory = std::filesystem::path(certificate.certificate_file()).parent_path();
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries; 0700 leaves access to the owner
    // alone.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto digest = certificate_file_digest(certificate.certificate_file());
    ASSERT_TRUE(digest.ok()) << digest.error().text();
    EXPECT_EQ(digest.value(), certificate.digest());
    // Two hex digits a byte: 64 characters stand for a 32-byte digest.
    EXPECT_EQ(hex_text(certificate.digest()).size(), 64u);

    gnutls_datum_t pem{};
    ASSERT_EQ(gnutls_load_file(certificate.certificate_file().c_str(), &pem), 0);
    gnutls_x509_crt_t raw = nullptr;
    ASSERT_EQ(gnutls_x509_crt_init(&raw), 0);
    webtransport::tls::CertificateHandle crt(raw);
    ASSERT_EQ(gnutls_x509_crt_import(crt.get(), &pem, GNUTLS_X509_FMT_PEM), 0);
    // The import has decoded the text into crt, so the buffer can go before the fields are read.
    gnutls_free(pem.data);

    const std::time_t start = gnutls_x509_crt_get_activation_time(crt.get());
    const std::time_t end = gnutls_x509_crt_get_expiration_time(crt.get());
    const std::time_t current = std::chrono::system_clock::to_time_t(now);
    // 14 days of 86,400 seconds are 1,209,600; the next check lets the lifetime fall short of that
    // by an hour at most.
    EXPECT_LE(end - start, 1'209'600);
    EXPECT_GE(end - start, 1'209'600 - 3600);
    EXPECT_LE(start, current);
    EXPECT_GT(end, current);

    unsigned bits = 0;
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), GNUTLS_PK_ECDSA);
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x, &y), 0);
    // The call allocates both coordinates for its caller to free; only the curve is compared.
    gnutls_free(x.data);
    gnutls_free(y.data);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);

    // These checks return non-zero for a match, unlike the calls above, where 0 is success.
    EXPECT_NE(gnutls_x509_crt_check_hostname(crt.get(), "localhost"), 0u);
    EXPECT_NE(gnutls_x509_crt_check_ip(crt.get(), (const unsigned char*)"\x7f\x00\x00\x01", 4, 0),
              0u);
    const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_NE(gnutls_x509_crt_check_ip(crt.get(), loopback6, 16, 0), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(directory));
}

}  // namespace
}  // namespace orvane::relay
