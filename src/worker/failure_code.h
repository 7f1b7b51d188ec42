#pragma once

#include <string_view>

namespace orvane::worker {

// Stable names for why an attempt failed or a session ended, for programs to compare;
// the text beside them is for people.
namespace failure_codes {
inline constexpr std::string_view kBadHash = "BAD_HASH";
inline constexpr std::string_view kBadUrl = "BAD_URL";
inline constexpr std::string_view kResolve = "RESOLVE";
inline constexpr std::string_view kRefused = "REFUSED";
inline constexpr std::string_view kTimeout = "TIMEOUT";
inline constexpr std::string_view kCertRejected = "CERT_REJECTED";
inline constexpr std::string_view kHandshake = "HANDSHAKE";
inline constexpr std::string_view kHttpStatus = "HTTP_STATUS";
inline constexpr std::string_view kClosedByRelay = "CLOSED_BY_RELAY";
inline constexpr std::string_view kConnectFailed = "CONNECT_FAILED";
inline constexpr std::string_view kLost = "LOST";
}  // namespace failure_codes

enum class FailureStage { Connect, Session };

// The code for a failure text of the WebTransport component, judged by its wording;
// texts it does not know get CONNECT_FAILED or LOST by the stage they came from.
std::string_view failure_code(std::string_view text, FailureStage stage);

}  // namespace orvane::worker
