// A peer's QPACK field section: decoding fails or gives fields that encode and decode
// back to themselves.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "webtransport/h3/qpack.h"

using namespace orvane::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = qpack_decode(std::span<const std::uint8_t>(data, size));
  if (!fields) return 0;
  auto encoded = qpack_encode(fields.value());
  if (!encoded) return 0;
  auto again = qpack_decode(encoded.value());
  FUZZ_CHECK(again);
  FUZZ_CHECK(again.value().size() == fields.value().size());
  for (std::size_t i = 0; i < fields.value().size(); ++i) {
    FUZZ_CHECK(again.value()[i].name == fields.value()[i].name);
    FUZZ_CHECK(again.value()[i].value == fields.value()[i].value);
  }
  return 0;
}
