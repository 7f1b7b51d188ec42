#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::protocol {

// The list that follows the first `opener` (such as "ip":[) up to the next ']':
// exactly N comma-separated pieces, each turned into a byte by parse_piece.
// Control texts are searched for such fixed sequences rather than parsed as JSON.
template <std::size_t N, class ParsePiece>
std::optional<std::array<std::uint8_t, N>> find_byte_list(std::string_view text,
                                                          std::string_view opener,
                                                          ParsePiece parse_piece) {
  const std::size_t start = text.find(opener);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t list_begin = start + opener.size();
  const std::size_t list_end = text.find(']', list_begin);
  if (list_end == std::string_view::npos) return std::nullopt;
  std::string_view list = text.substr(list_begin, list_end - list_begin);

  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t comma = list.find(',');
    const bool last = i + 1 == N;
    if (last != (comma == std::string_view::npos)) return std::nullopt;  // not N pieces
    const std::optional<std::uint8_t> byte = parse_piece(list.substr(0, comma));
    if (!byte) return std::nullopt;
    bytes[i] = *byte;
    if (!last) list.remove_prefix(comma + 1);
  }
  return bytes;
}

}  // namespace orvane::protocol
