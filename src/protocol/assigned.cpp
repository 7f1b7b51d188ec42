/*
 * Recognises the relay's answer by a plain text search and reads the IPv4 address out of it.
 * find_byte_list cuts the list at its commas and hands each piece to parse_octet, which trims
 * white space by whole UTF-8 code points before it reads digits. One rejected piece rejects the
 * whole address.
 */
#include "protocol/assigned.h"

#include <cstddef>

#include "protocol/byte_list.h"
#include "protocol/utf8.h"

namespace orvane::protocol {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

std::size_t leading_white_space(std::string_view text) {
  std::size_t position = 0;
  while (const auto decoded = decode_first_code_point(text.substr(position))) {
    if (!is_white_space(decoded->code_point)) break;
    position += decoded->length;
  }
  return position;
}

// The bytes of the last code point of text when it is white space, else 0.
std::size_t trailing_white_space_code_point(std::string_view text) {
  std::size_t start = text.size();
  // Steps back at most four bytes, the longest UTF-8 sequence, to a byte that is not a
  // continuation: for U+3000 (E3 80 80) it passes two bytes and stops at E3.
  while (start > 0 && text.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) break;
  }
  const auto decoded = decode_first_code_point(text.substr(start));
  // The sequence must reach the end of text: a space followed by a stray 80 decodes as one byte of
  // two, so nothing is trimmed.
  if (!decoded || decoded->length != text.size() - start) return 0;
  return is_white_space(decoded->code_point) ? decoded->length : 0;
}

std::string_view trim(std::string_view text) {
  text.remove_prefix(leading_white_space(text));
  while (const std::size_t length = trailing_white_space_code_point(text)) {
    text.remove_suffix(length);
  }
  return text;
}

std::optional<std::uint8_t> parse_octet(std::string_view piece) {
  piece = trim(piece);
  // Dropped after trimming, so " +7" gives 7 while "+ 7" fails on the inner space.
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;  // leading zeros never reach this
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

bool is_assigned_message(std::string_view text) {
  return text.find(R"("type":"Assigned")") != std::string_view::npos;
}

std::optional<Ipv4Address> parse_assigned_address(std::string_view text) {
  return find_byte_list<4>(text, R"("ip":[)", parse_octet);
}

}  // namespace orvane::protocol
