#include "worker/certificate_pin.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace orvane::worker {
namespace {

// Digest bytes 0x00, 0x11, ..., 0xff repeated: every hex digit appears in both nibbles.
constexpr char kLowerHex[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr char kUpperHex[] = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";

webtransport::Sha256Digest expected_digest() {
  webtransport::Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>((i % 16) * 0x11);
  return digest;
}

std::string colon_pairs(const std::string& hex) {
  std::string joined;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) joined += ':';
    joined += hex.substr(i, 2);
  }
  return joined;
}

std::string with_character_at(std::string text, std::size_t position, char character) {
  text[position] = character;
  return text;
}

// What a preparation came to, in one comparable line.
std::string describe(const PinPreparation& preparation) {
  struct Describe {
    std::string operator()(const StandardMode&) const { return "standard"; }
    std::string operator()(const PinnedMode& pinned) const {
      return pinned.digest == expected_digest() ? "pinned" : "pinned to another digest";
    }
    std::string operator()(const UnusableHexText& unusable) const {
      return "invalid hex: " + unusable.decoder_text;
    }
    std::string operator()(const UnusableLength& unusable) const {
      return "length " + std::to_string(unusable.length);
    }
  };
  return std::visit(Describe{}, preparation);
}

struct PinCase {
  const char* name;
  std::optional<std::string> text;
  std::string expected;
};

class PreparePinTest : public testing::TestWithParam<PinCase> {};

TEST_P(PreparePinTest, GivesTheModeOrTheReason) {
  EXPECT_EQ(describe(prepare_pin(GetParam().text)), GetParam().expected);
}

const std::string kLower = kLowerHex;

INSTANTIATE_TEST_SUITE_P(
    EdgeCases, PreparePinTest,
    testing::Values(
        PinCase{"Absent", std::nullopt, "standard"}, PinCase{"LowerCase", kLower, "pinned"},
        PinCase{"UpperCase", std::string(kUpperHex), "pinned"},
        PinCase{"ColonPairs", colon_pairs(kLower), "pinned"},
        PinCase{"ColonsAnywhere", ":" + kLower.substr(0, 5) + "::" + kLower.substr(5) + ":",
                "pinned"},
        PinCase{"SixtyThreeDigits", kLower.substr(0, 63), "invalid hex: Odd number of digits"},
        PinCase{"LetterGAtTen", with_character_at(kLower, 10, 'g'),
                "invalid hex: Invalid character 'g' at position 10"},
        PinCase{"InvalidLowNibble", with_character_at(kLower, 11, 'z'),
                "invalid hex: Invalid character 'z' at position 11"},
        PinCase{"FirstInvalidCharacterWins",
                with_character_at(with_character_at(kLower, 4, '-'), 2, '.'),
                "invalid hex: Invalid character '.' at position 2"},
        PinCase{"PositionCountedAfterColonsAreRemoved",
                with_character_at(colon_pairs(kLower), 3, 'q'),
                "invalid hex: Invalid character 'q' at position 2"},
        PinCase{"HexPrefix", "0x" + kLower.substr(2),
                "invalid hex: Invalid character 'x' at position 1"},
        PinCase{"InnerSpace", kLower.substr(0, 31) + " " + kLower.substr(32),
                "invalid hex: Invalid character ' ' at position 31"},
        PinCase{"OtherSeparator", kLower.substr(0, 2) + "-" + kLower.substr(2) + "0",
                "invalid hex: Invalid character '-' at position 2"},
        PinCase{"NonAsciiByte", "\xc3\xa9" + kLower.substr(2),
                "invalid hex: Invalid character '\xc3\x83' at position 0"},
        PinCase{"TrailingSpaceMakesLengthOdd", kLower + " ", "invalid hex: Odd number of digits"},
        PinCase{"ThirtyThreeBytes", kLower + "ab", "length 33"},
        PinCase{"ThirtyOneBytes", kLower.substr(0, 62), "length 31"},
        PinCase{"PresentButEmpty", std::string(), "length 0"},
        PinCase{"OnlyColons", std::string(":::"), "length 0"}),
    [](const testing::TestParamInfo<PinCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane::worker
