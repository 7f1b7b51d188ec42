#include "protocol/assigned.h"

#include <cstddef>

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
  while (start > 0 && text.size() - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) break;
  }
  const auto decoded = decode_first_code_point(text.substr(start));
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
  static constexpr std::string_view kListStart = R"("ip":[)";
  const std::size_t start = text.find(kListStart);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t list_begin = start + kListStart.size();
  const std::size_t list_end = text.find(']', list_begin);
  if (list_end == std::string_view::npos) return std::nullopt;
  std::string_view list = text.substr(list_begin, list_end - list_begin);

  Ipv4Address address{};
  for (std::size_t i = 0; i < address.size(); ++i) {
    const std::size_t comma = list.find(',');
    const bool last = i + 1 == address.size();
    if (last != (comma == std::string_view::npos)) return std::nullopt;  // not four pieces
    const auto octet = parse_octet(list.substr(0, comma));
    if (!octet) return std::nullopt;
    address[i] = *octet;
    if (!last) list.remove_prefix(comma + 1);
  }
  return address;
}

}  // namespace orvane::protocol
