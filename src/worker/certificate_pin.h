#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "webtransport/client_config.h"

namespace orvane::worker {

// No hash text: the relay's certificate is checked against the system's roots.
struct StandardMode {};

// The relay's certificate must have exactly this SHA-256 digest.
struct PinnedMode {
  webtransport::Sha256Digest digest;
};

// The text is not hexadecimal; `decoder_text` says why.
struct UnusableHexText {
  std::string decoder_text;
};

// The text is hexadecimal but does not hold a 32-byte digest.
struct UnusableLength {
  std::size_t length;
};

using PinPreparation = std::variant<StandardMode, PinnedMode, UnusableHexText, UnusableLength>;

// Decodes hexadecimal digits into bytes, the first digit of a pair giving the high
// four bits. Fails with "Odd number of digits" before looking at any character, or
// with "Invalid character 'c' at position n" for the first byte that is no digit.
std::variant<std::vector<std::uint8_t>, UnusableHexText> decode_hex(std::string_view digits);

// Turns the optional certificate-hash text into the certificate mode. Colons are
// dropped wherever they stand, so colon-separated fingerprints are accepted too.
PinPreparation prepare_pin(const std::optional<std::string>& hash_text);

}  // namespace orvane::worker
