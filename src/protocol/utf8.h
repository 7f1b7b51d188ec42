#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvane::protocol {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
// truncated sequences.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// A code point and the number of bytes that encode it.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
};

// Decodes the code point at the start of text; nothing when it is not valid UTF-8.
std::optional<DecodedCodePoint> decode_first_code_point(std::string_view text);

}  // namespace orvane::protocol
