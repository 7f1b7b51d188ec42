#include "webtransport/test_peer.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

std::array<std::uint8_t, 32> sha256_of_pem_certificate(const std::string& path) {
  std::ifstream in(path);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  gnutls_x509_crt_t raw = nullptr;
  EXPECT_EQ(gnutls_x509_crt_init(&raw), GNUTLS_E_SUCCESS);
  std::unique_ptr<gnutls_x509_crt_int, decltype(&gnutls_x509_crt_deinit)> crt(
      raw, gnutls_x509_crt_deinit);
  const gnutls_datum_t pem_datum{reinterpret_cast<unsigned char*>(pem.data()),
                                 static_cast<unsigned>(pem.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt.get(), &pem_datum, GNUTLS_X509_FMT_PEM), GNUTLS_E_SUCCESS);
  gnutls_datum_t der{};
  EXPECT_EQ(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der), GNUTLS_E_SUCCESS);
  std::array<std::uint8_t, 32> digest{};
  EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, digest.data()),
            GNUTLS_E_SUCCESS);
  gnutls_free(der.data);
  return digest;
}

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(TestCertificates, DigestFilesHoldTheSha256OfEachCertificatesDer) {
  const auto& certificates = TestCertificates::instance();
  for (const char* variant :
       {"good", "exact14", "over14", "long", "p384", "rsa", "expired", "future", "selfsigned"}) {
    SCOPED_TRACE(variant);
    EXPECT_EQ(certificates.digest(variant), sha256_of_pem_certificate(certificates.cert(variant)));
  }
}

TEST(DenoEchoPeer, ListensAndLeavesNoProcessBehind) {
  pid_t pid = -1;
  {
    DenoEchoPeer peer;
    peer.start("good");
    EXPECT_NE(peer.port(), 0);
    pid = peer.pid();
    ASSERT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(DenoEchoPeer, RestartsOnTheSamePortAtOnceAfterBeingKilled) {
  DenoEchoPeer peer;
  peer.start("good");
  const auto port = peer.port();
  peer.kill();
  EXPECT_FALSE(peer.running());
  peer.start("good", port);
  EXPECT_EQ(peer.port(), port);
}

TEST(DenoProcess, WaitForLineTakesTheFirstMatchAndKeepsTheOthers) {
  const auto& certificates = TestCertificates::instance();
  DenoProcess process;
  process.start({"eval",
                 "console.log('a 1'); console.log('b 2'); console.log('a 3'); "
                 "Deno.stdout.writeSync(new TextEncoder().encode('tail'))"},
                certificates.dir(), certificates.dir() / "eval.log");
  EXPECT_EQ(process.wait_for_line("b ", 20s), "b 2");
  EXPECT_EQ(process.wait_for_line("a ", 1s), "a 1");
  EXPECT_EQ(process.wait_for_line("a ", 1s), "a 3");
  EXPECT_EQ(process.wait_for_line("tail", 1s), "tail");
  EXPECT_EQ(process.wait_for_line("", 5s), std::nullopt);
}

}  // namespace
}  // namespace orvane::test
