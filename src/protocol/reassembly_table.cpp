#include "protocol/reassembly_table.h"

#include <algorithm>
#include <utility>

namespace orvane::protocol {

static_assert(ReassemblyTable::kFrameWindow <= 256, "ring positions are stored in one byte");

ReassemblyTable::ReassemblyTable() : ring_(kFrameWindow), position_of_id_(65536, 0) {}

std::optional<ReassembledFrame> ReassemblyTable::offer(std::uint16_t frame_id, std::uint8_t index,
                                                       std::uint8_t count,
                                                       std::span<const std::uint8_t> data) {
  Entry* entry = find(frame_id);
  // The entry is made before the chunk is checked and stays even if the chunk is dropped.
  if (entry == nullptr) entry = &start(frame_id, count);
  if (index >= entry->slots.size() || entry->slots[index].filled) return std::nullopt;
  if (!make_room(*entry, data.size())) return std::nullopt;

  Slot& slot = entry->slots[index];
  slot.offset = static_cast<std::uint32_t>(entry->data.size());
  slot.length = static_cast<std::uint32_t>(data.size());
  slot.filled = true;
  entry->data.insert(entry->data.end(), data.begin(), data.end());
  if (++entry->received_count < entry->expected_count) return std::nullopt;

  return ReassembledFrame{take_joined(*entry), count};
}

ReassemblyTable::Entry* ReassemblyTable::find(std::uint16_t frame_id) {
  Entry& entry = ring_[position_of_id_[frame_id]];
  return entry.live && entry.frame_id == frame_id ? &entry : nullptr;
}

ReassemblyTable::Entry& ReassemblyTable::start(std::uint16_t frame_id, std::uint8_t count) {
  const auto position = static_cast<std::uint8_t>(started_ % kFrameWindow);
  ++started_;
  Entry& entry = ring_[position];
  if (entry.live) {  // kFrameWindow newer frames have started since
    release(entry);
    ++given_up_;
  }
  entry.live = true;
  entry.frame_id = frame_id;
  entry.expected_count = count;
  entry.received_count = 0;
  entry.slots.assign(count, Slot{});
  position_of_id_[frame_id] = position;
  ++pending_;
  return entry;
}

// Grows the entry's buffer for one more chunk, giving up the oldest frames while the
// table would hold more than kMaxBufferedBytes. False when the entry itself was given up.
bool ReassemblyTable::make_room(Entry& entry, std::size_t length) {
  const std::size_t needed = entry.data.size() + length;
  const std::size_t capacity = entry.data.capacity();
  if (needed <= capacity) return true;

  // The first chunk usually shows the size of them all; beyond that, grow geometrically.
  // A guess never claims more than half the bound, so it alone cannot push others out.
  const std::size_t grown = entry.data.empty() ? std::max(length * entry.expected_count, length)
                                               : std::max(needed, 2 * capacity);
  const std::size_t wanted = std::min(grown, std::max(needed, kMaxBufferedBytes / 2));
  while (buffered_ - capacity + wanted > kMaxBufferedBytes) {
    evict_oldest();
    if (!entry.live) return false;
  }
  entry.data.reserve(wanted);
  buffered_ = buffered_ - capacity + entry.data.capacity();
  return true;
}

void ReassemblyTable::evict_oldest() {
  for (std::size_t step = 0; step < kFrameWindow; ++step) {
    Entry& entry = ring_[(started_ + step) % kFrameWindow];
    if (entry.live) {
      release(entry);
      ++given_up_;
      return;
    }
  }
}

Bytes ReassemblyTable::release(Entry& entry) {
  buffered_ -= entry.data.capacity();
  entry.live = false;
  --pending_;
  return std::exchange(entry.data, Bytes());
}

// The chunks in index order; the buffer itself when they arrived in that order.
Bytes ReassemblyTable::take_joined(Entry& entry) {
  std::uint32_t expected_offset = 0;
  bool in_order = true;
  for (const Slot& slot : entry.slots) {
    in_order = in_order && slot.offset == expected_offset;
    expected_offset += slot.length;
  }
  if (in_order) return release(entry);
  Bytes frame;
  frame.reserve(entry.data.size());
  for (const Slot& slot : entry.slots) {
    const auto begin = entry.data.begin() + slot.offset;
    frame.insert(frame.end(), begin, begin + slot.length);
  }
  release(entry);
  return frame;
}

}  // namespace orvane::protocol
