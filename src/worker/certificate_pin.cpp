/*
 * Turns the optional certificate-hash text into the way the relay's certificate is to be checked.
 * prepare_pin() strips the colons, has decode_hex() turn the remaining digits into bytes, and
 * accepts the result only if it fills a digest exactly. Failures come back as variant alternatives
 * rather than exceptions, so a caller can tell bad characters from a wrong length.
 */
#include "worker/certificate_pin.h"

#include <algorithm>
#include <iterator>

#include <fmt/core.h>

namespace orvane::worker {
namespace {

std::optional<std::uint8_t> hex_digit_value(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<std::uint8_t>(digit - '0');
  if (digit >= 'a' && digit <= 'f') return static_cast<std::uint8_t>(digit - 'a' + 10);
  if (digit >= 'A' && digit <= 'F') return static_cast<std::uint8_t>(digit - 'A' + 10);
  return std::nullopt;
}

// The offending byte is shown as the character of the same number, so that a
// stray byte of a multi-byte sequence still prints as one readable character.
std::string show_byte_as_character(char byte) {
  // Codes from 0x80 up become two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
  // 0xA9.
  const auto code = static_cast<unsigned char>(byte);
  std::string shown;
  if (code < 0x80) {
    shown.push_back(byte);
  } else {
    shown.push_back(static_cast<char>(0xC0 | (code >> 6)));
    shown.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return shown;
}

UnusableHexText invalid_character(std::string_view digits, std::size_t position) {
  return {fmt::format("Invalid character '{}' at position {}",
                      show_byte_as_character(digits[position]), position)};
}

// Positions in later error messages count within this stripped text: in "AB:G0" the 'G' is
// reported at position 2, not 3.
std::string without_colons(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  std::copy_if(text.begin(), text.end(), std::back_inserter(kept), [](char c) { return c != ':'; });
  return kept;
}

}  // namespace

std::variant<std::vector<std::uint8_t>, UnusableHexText> decode_hex(std::string_view digits) {
  if (digits.size() % 2 != 0) return UnusableHexText{"Odd number of digits"};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t position = 0; position < digits.size(); position += 2) {
    const auto high = hex_digit_value(digits[position]);
    if (!high) return invalid_character(digits, position);
    const auto low = hex_digit_value(digits[position + 1]);
    if (!low) return invalid_character(digits, position + 1);
    // For "4f", 4 << 4 | 15 gives 0x4F.
    bytes.push_back(static_cast<std::uint8_t>(*high << 4 | *low));
  }
  return bytes;
}

PinPreparation prepare_pin(const std::optional<std::string>& hash_text) {
  // Only an absent text selects standard mode; one that is present but has no digits decodes to
  // zero bytes and ends as UnusableLength{0}.
  if (!hash_text) return StandardMode{};
  auto decoded = decode_hex(without_colons(*hash_text));
  if (auto* failure = std::get_if<UnusableHexText>(&decoded)) return std::move(*failure);
  const auto& bytes = std::get<std::vector<std::uint8_t>>(decoded);
  PinnedMode pinned{};
  if (bytes.size() != pinned.digest.size()) return UnusableLength{bytes.size()};
  std::copy(bytes.begin(), bytes.end(), pinned.digest.begin());
  return pinned;
}

}  // namespace orvane::worker
