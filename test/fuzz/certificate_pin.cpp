// The certificate-hash text a caller gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "fuzz_check.h"
#include "worker/certificate_pin.h"

using namespace orvane::worker;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const PinPreparation pin = prepare_pin(text);
  FUZZ_CHECK(!std::holds_alternative<StandardMode>(pin));
  const auto decoded = decode_hex(text);
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded)) {
    FUZZ_CHECK(bytes->size() * 2 == size);
  }
  return 0;
}
