#include "protocol/utf8.h"

namespace orvane::protocol {
namespace {

// The length of a well-formed sequence starting with this byte, 0 for a byte that
// cannot start one (a continuation byte, C0, C1, F5 to FF).
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

// The second byte's range depends on the lead byte: this is where overlong forms,
// surrogates and code points above U+10FFFF are excluded.
bool second_byte_fits(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xe0:
      return second >= 0xa0 && second <= 0xbf;
    case 0xed:
      return second >= 0x80 && second <= 0x9f;
    case 0xf0:
      return second >= 0x90 && second <= 0xbf;
    case 0xf4:
      return second >= 0x80 && second <= 0x8f;
    default:
      return second >= 0x80 && second <= 0xbf;
  }
}

bool is_continuation(std::uint8_t byte) {
  return (byte & 0xc0) == 0x80;
}

// The length of the well-formed sequence at the start of bytes, 0 when there is none.
std::size_t valid_sequence_at(const std::uint8_t* bytes, std::size_t available) {
  const std::size_t length = sequence_length(bytes[0]);
  if (length == 0 || length > available) return 0;
  if (length == 1) return 1;
  if (!second_byte_fits(bytes[0], bytes[1])) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(bytes[i])) return 0;
  }
  return length;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t position = 0;
  while (position < bytes.size()) {
    if (bytes[position] < 0x80) {  // ASCII, the common case for control texts
      ++position;
      continue;
    }
    const std::size_t length = valid_sequence_at(bytes.data() + position, bytes.size() - position);
    if (length == 0) return false;
    position += length;
  }
  return true;
}

std::optional<DecodedCodePoint> decode_first_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = valid_sequence_at(bytes, text.size());
  if (length == 0) return std::nullopt;
  static constexpr std::uint8_t kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t code_point = bytes[0] & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (bytes[i] & 0x3f);
  return DecodedCodePoint{code_point, length};
}

}  // namespace orvane::protocol
