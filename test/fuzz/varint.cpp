// QUIC variable-length integers: what reads re-encodes to no more bytes and reads back.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "webtransport/h3/varint.h"

using namespace orvane::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = read_varint(std::span<const std::uint8_t>(data, size));
  if (!read) {
    FUZZ_CHECK(size == 0 || size < (std::size_t{1} << (data[0] >> 6)));
    return 0;
  }
  FUZZ_CHECK(read->length <= size);
  FUZZ_CHECK(read->value <= kMaxVarint);
  Bytes encoded;
  append_varint(encoded, read->value);
  FUZZ_CHECK(encoded.size() == varint_size(read->value));
  FUZZ_CHECK(encoded.size() <= read->length);
  const auto again = read_varint(encoded);
  FUZZ_CHECK(again && again->value == read->value && again->length == encoded.size());
  return 0;
}
