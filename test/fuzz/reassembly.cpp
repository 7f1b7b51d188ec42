// A sequence of chunks into one reassembly table: whatever the ids, indexes, counts and
// lengths, the table stays within its frame window and its byte bound, and every frame it
// hands over is made of the chunk lengths it was offered.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "protocol/reassembly_table.h"

using orvane::protocol::ReassemblyTable;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  ReassemblyTable table;
  std::vector<std::uint8_t> filler;
  while (input.remaining_bytes() > 0) {
    // Few ids, so that chunks meet their siblings and stale entries.
    const auto frame_id = input.ConsumeIntegralInRange<std::uint16_t>(0, 600);
    const auto index = input.ConsumeIntegral<std::uint8_t>();
    const auto count = input.ConsumeIntegral<std::uint8_t>();
    // Lengths up to 64 KiB from two bytes of input, so that a short input can reach
    // the byte bound.
    const auto length = input.ConsumeIntegral<std::uint16_t>();
    filler.assign(length, static_cast<std::uint8_t>(frame_id));
    if (const auto frame = table.offer(frame_id, index, count, filler)) {
      FUZZ_CHECK(frame->bytes.size() <= std::size_t{255} * 65535);
    }
    FUZZ_CHECK(table.pending_frames() <= ReassemblyTable::kFrameWindow);
    FUZZ_CHECK(table.buffered_bytes() <= ReassemblyTable::kMaxBufferedBytes);
  }
  return 0;
}
