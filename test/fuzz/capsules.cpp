// Capsules on an established session's CONNECT stream, and the close capsule's fields.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "webtransport/h3/capsule.h"

using namespace orvane::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  CapsuleReader reader;
  // Fed in two pieces, as DATA frames may cut a capsule anywhere.
  const std::size_t half = size / 2;
  reader.feed(bytes.first(half));
  while (reader.next()) {
  }
  reader.feed(bytes.subspan(half));
  while (auto capsule = reader.next()) {
    if (capsule->type == kCapsuleCloseWebTransportSession) {
      if (const auto close = parse_close_session(capsule->value)) {
        FUZZ_CHECK(close->reason.size() + 4 == capsule->value.size());
      }
    }
  }
  (void)reader.failed();
  if (const auto close = parse_close_session(bytes)) {
    const Bytes again = encode_close_session_capsule(close->code, close->reason);
    FUZZ_CHECK(again.size() >= size);
  }
  return 0;
}
