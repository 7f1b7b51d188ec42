// The quarter stream id before a received HTTP datagram's payload.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "webtransport/h3/datagram_prefix.h"

using namespace orvane::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto split = split_datagram_prefix(std::span<const std::uint8_t>(data, size));
  if (!split) return 0;
  const auto& [stream_id, payload] = *split;
  FUZZ_CHECK(stream_id % 4 == 0);
  FUZZ_CHECK(payload.data() + payload.size() == data + size);
  const Bytes again = prefix_datagram(stream_id, payload);
  const auto resplit = split_datagram_prefix(again);
  FUZZ_CHECK(resplit && resplit->first == stream_id);
  FUZZ_CHECK(resplit->second.size() == payload.size());
  return 0;
}
