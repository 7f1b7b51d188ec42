#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/datagram.h"

namespace orvane::protocol {

struct ReassembledFrame {
  Bytes bytes;
  std::uint8_t chunk_count;  // the count carried by the chunk that completed the frame
};

// Joins the chunks of split frames, per session. An entry is sized by the first
// chunk seen for its frame id; later chunks fill its slots in any order, the first
// copy of a chunk wins, and the frame is handed over once every slot is filled.
//
// So that a frame with a lost chunk can never be completed by a later frame that
// reuses its id after the sender's 16-bit counter wraps, an incomplete frame is given
// up once kFrameWindow newer frames have started, and the oldest frames are given up
// first when the buffered chunks would pass kMaxBufferedBytes.
class ReassemblyTable {
 public:
  static constexpr std::size_t kFrameWindow = 256;
  static constexpr std::size_t kMaxBufferedBytes = std::size_t{4} << 20;

  ReassemblyTable();

  std::optional<ReassembledFrame> offer(std::uint16_t frame_id, std::uint8_t index,
                                        std::uint8_t count, std::span<const std::uint8_t> data);

  // Frames started and not yet completed or given up.
  std::size_t pending_frames() const { return pending_; }
  // Memory held for the chunks of pending frames.
  std::size_t buffered_bytes() const { return buffered_; }
  // Frames given up with chunks missing, over the table's life.
  std::uint64_t given_up() const { return given_up_; }

 private:
  struct Slot {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    bool filled = false;
  };

  // The chunks of one frame are appended to `data` in arrival order; the slots say
  // where each one lies, so a frame that arrives in order is handed over without a copy.
  struct Entry {
    bool live = false;
    std::uint16_t frame_id = 0;
    std::uint8_t expected_count = 0;
    std::uint8_t received_count = 0;
    std::vector<Slot> slots;
    Bytes data;
  };

  Entry* find(std::uint16_t frame_id);
  Entry& start(std::uint16_t frame_id, std::uint8_t count);
  bool make_room(Entry& entry, std::size_t length);
  void evict_oldest();
  Bytes release(Entry& entry);
  Bytes take_joined(Entry& entry);

  // Entries in start order: the frame started n-th lives at ring_[n % kFrameWindow],
  // so starting a frame gives up the one kFrameWindow starts older in the same place.
  std::vector<Entry> ring_;
  // The ring position last given to each frame id; valid only if that entry is live
  // and carries the id.
  std::vector<std::uint8_t> position_of_id_;
  std::uint64_t started_ = 0;
  std::size_t pending_ = 0;
  std::size_t buffered_ = 0;
  std::uint64_t given_up_ = 0;
};

}  // namespace orvane::protocol
