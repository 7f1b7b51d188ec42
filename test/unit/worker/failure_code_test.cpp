#include "worker/failure_code.h"

#include <gtest/gtest.h>

namespace orvane::worker {
namespace {

// The component's own wording for each kind of failure, as it logs it.
TEST(FailureCode, NamesTheComponentsFailureTexts) {
  struct Case {
    const char* text;
    FailureStage stage;
    std::string_view code;
  };
  const Case cases[] = {
      {"certificate rejected: validity period exceeds 14 days", FailureStage::Connect,
       failure_codes::kCertRejected},
      {"WebTransport URL scheme must be 'https'", FailureStage::Connect, failure_codes::kBadUrl},
      {"invalid WebTransport URL: parse error at position 8", FailureStage::Connect,
       failure_codes::kBadUrl},
      {"cannot resolve host 'relay.invalid': Host not found", FailureStage::Connect,
       failure_codes::kResolve},
      {"timed out resolving host 'relay.test'", FailureStage::Connect, failure_codes::kResolve},
      {"host 'relay.test' has no address", FailureStage::Connect, failure_codes::kResolve},
      {"connection refused: nothing listens on the server's port", FailureStage::Connect,
       failure_codes::kRefused},
      {"timed out after 10 s waiting for the QUIC handshake", FailureStage::Connect,
       failure_codes::kTimeout},
      {"idle timeout: nothing heard from the peer for 30 s", FailureStage::Session,
       failure_codes::kTimeout},
      {"TLS handshake failed: alert 40 (Handshake failed)", FailureStage::Connect,
       failure_codes::kHandshake},
      {"the server answered the WebTransport CONNECT with status 404", FailureStage::Connect,
       failure_codes::kHttpStatus},
      {"the server closed the WebTransport session with code 0: relay shutting down",
       FailureStage::Session, failure_codes::kClosedByRelay},
      {"connection closed by peer with application error 256", FailureStage::Session,
       failure_codes::kClosedByRelay},
      {"the connection was dropped", FailureStage::Connect, failure_codes::kConnectFailed},
      {"datagram payload too large", FailureStage::Session, failure_codes::kLost},
  };
  for (const Case& c : cases) EXPECT_EQ(failure_code(c.text, c.stage), c.code) << c.text;
}

}  // namespace
}  // namespace orvane::worker
