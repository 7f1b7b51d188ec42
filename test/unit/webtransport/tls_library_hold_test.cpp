#include "webtransport/tls_library_hold.h"

#include <gnutls/x509.h>
#include <gtest/gtest.h>

namespace orvane::webtransport {
namespace {

// Certificates are parsed by the library's ASN.1 definitions, which its teardown frees.
bool can_make_a_certificate() {
  gnutls_x509_crt_t certificate = nullptr;
  if (gnutls_x509_crt_init(&certificate) != GNUTLS_E_SUCCESS) return false;
  gnutls_x509_crt_deinit(certificate);
  return true;
}

TEST(TlsLibraryHold, KeepsTheLibraryWholeThroughItsTeardownAtExit) {
  ASSERT_TRUE(can_make_a_certificate());
  {
    const TlsLibraryHold hold;
    // What the library's destructor does when the process exits: it gives up the
    // reference its constructor took.
    gnutls_global_deinit();
    EXPECT_TRUE(can_make_a_certificate());
    // The reference back, for whatever this process runs next.
    ASSERT_EQ(gnutls_global_init(), GNUTLS_E_SUCCESS);
  }
  EXPECT_TRUE(can_make_a_certificate());
}

}  // namespace
}  // namespace orvane::webtransport
