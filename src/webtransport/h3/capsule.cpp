/*
 * Reads and writes capsules on top of the generic type-length-value code, and converts the close
 * capsule's value to and from a code and a reason. The classifier decides which types are
 * collected and reach next().
 */
#include "webtransport/h3/capsule.h"

#include "webtransport/h3/varint.h"

namespace orvane::webtransport {
namespace {

TlvHandling classify_capsule(std::uint64_t type) {
  switch (type) {
    case kCapsuleDatagram:
    case kCapsuleCloseWebTransportSession:
    case kCapsuleDrainWebTransportSession:
      return TlvHandling::buffer;
    default:
      return TlvHandling::skip;
  }
}

// Longest prefix of text of at most limit bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Here text is longer than limit, so text[end] exists. For "aé" (61 c3 a9) and limit 2, byte 2
  // is a continuation byte, so end drops to 1 and "a" remains.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

CapsuleReader::CapsuleReader(std::size_t max_value_size)
    : reader_(classify_capsule, max_value_size) {}

std::optional<Capsule> CapsuleReader::next() {
  auto element = reader_.next();
  if (!element) return std::nullopt;
  return Capsule{element->type, std::move(element->value)};
}

Bytes encode_capsule(std::uint64_t type, std::span<const std::uint8_t> value) {
  return encode_tlv(type, value);
}

Bytes encode_close_session_capsule(std::uint32_t code, std::string_view reason) {
  reason = utf8_prefix(reason, kMaxCloseReasonSize);
  // Most significant byte first: code 258 becomes 00 00 01 02.
  Bytes value{static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
              static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  value.insert(value.end(), reason.begin(), reason.end());
  return encode_capsule(kCapsuleCloseWebTransportSession, value);
}

std::optional<CloseSession> parse_close_session(std::span<const std::uint8_t> value) {
  // The size test must come first, as the unsigned subtraction would wrap for shorter values.
  // Exactly four bytes is valid and means an empty reason.
  if (value.size() < 4 || value.size() - 4 > kMaxCloseReasonSize) return std::nullopt;
  const std::uint32_t code = (std::uint32_t{value[0]} << 24) | (std::uint32_t{value[1]} << 16) |
                             (std::uint32_t{value[2]} << 8) | std::uint32_t{value[3]};
  return CloseSession{code, std::string(value.begin() + 4, value.end())};
}

}  // namespace orvane::webtransport
