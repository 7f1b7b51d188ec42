#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "webtransport/bytes.h"
#include "webtransport/h3/tlv.h"

// Capsules (RFC 9297 §3.2), carried in the DATA frames of the CONNECT stream.
namespace orvane::webtransport {

inline constexpr std::uint64_t kCapsuleDatagram = 0x00;
inline constexpr std::uint64_t kCapsuleCloseWebTransportSession = 0x2843;
inline constexpr std::uint64_t kCapsuleDrainWebTransportSession = 0x78ae;

inline constexpr std::size_t kDefaultMaxCapsuleSize = 64 * 1024;

// The longest close reason a peer may send.
inline constexpr std::size_t kMaxCloseReasonSize = 1024;

struct Capsule {
  std::uint64_t type;
  Bytes value;
};

// Reads capsules from the concatenated DATA payloads of the CONNECT stream.
// Only the capsule types above are delivered; the rest (GREASE included) are
// dropped as they arrive, unbuffered, since RFC 9297 requires unknown capsules
// to be ignored. A delivered capsule longer than max_value_size fails the reader.
class CapsuleReader {
 public:
  CapsuleReader() : CapsuleReader(kDefaultMaxCapsuleSize) {}
  explicit CapsuleReader(std::size_t max_value_size);

  void feed(std::span<const std::uint8_t> data) { reader_.feed(data); }
  std::optional<Capsule> next();
  bool failed() const { return reader_.failed(); }
  bool at_capsule_boundary() const { return reader_.at_boundary(); }

 private:
  TlvReader reader_;
};

Bytes encode_capsule(std::uint64_t type, std::span<const std::uint8_t> value);

// The whole capsule: type, length, 32-bit big-endian code, UTF-8 reason. The
// reason is cut to kMaxCloseReasonSize bytes, at a character boundary.
Bytes encode_close_session_capsule(std::uint32_t code, std::string_view reason);

struct CloseSession {
  std::uint32_t code;
  std::string reason;
};

// Reads a CLOSE_WEBTRANSPORT_SESSION value; nullopt when it is shorter than
// the code or its reason is longer than kMaxCloseReasonSize.
std::optional<CloseSession> parse_close_session(std::span<const std::uint8_t> value);

}  // namespace orvane::webtransport
