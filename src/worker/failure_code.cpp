/*
 * Sorts failure texts into stable codes by searching for known phrases in a fixed order, with the
 * stage deciding for a text that holds none of them.
 */
#include "worker/failure_code.h"

#include <array>

namespace orvane::worker {
namespace {

struct Rule {
  std::string_view phrase;
  std::string_view code;
};

// First match wins: resolving can time out, and that is a name-resolution failure.
constexpr std::array kRules = {
    Rule{"certificate rejected", failure_codes::kCertRejected},
    Rule{"WebTransport URL", failure_codes::kBadUrl},
    Rule{"resolv", failure_codes::kResolve},
    Rule{"has no address", failure_codes::kResolve},
    Rule{"connection refused", failure_codes::kRefused},
    Rule{"timed out", failure_codes::kTimeout},
    Rule{"idle timeout", failure_codes::kTimeout},
    Rule{"TLS handshake failed", failure_codes::kHandshake},
    Rule{"does not support QUIC", failure_codes::kHandshake},
    Rule{"answered the WebTransport CONNECT with status", failure_codes::kHttpStatus},
    Rule{"server closed", failure_codes::kClosedByRelay},
    Rule{"server reset", failure_codes::kClosedByRelay},
    Rule{"connection closed by peer", failure_codes::kClosedByRelay},
    Rule{"connection reset by the server", failure_codes::kClosedByRelay},
};

}  // namespace

std::string_view failure_code(std::string_view text, FailureStage stage) {
  for (const Rule& rule : kRules) {
    // The search is case-sensitive and finds a phrase anywhere in the text. "resolving timed out"
    // holds both "resolv" and "timed out" and gets RESOLVE, as that rule stands earlier.
    if (text.find(rule.phrase) != std::string_view::npos) return rule.code;
  }
  // An empty text ends here too, since no phrase is empty.
  return stage == FailureStage::Connect ? failure_codes::kConnectFailed : failure_codes::kLost;
}

}  // namespace orvane::worker
