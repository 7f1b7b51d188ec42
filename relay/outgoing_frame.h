#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "protocol/datagram.h"

namespace orvane::relay {

// The frame ids of the split frames that one receiver gets. Each receiver has its own
// counter, so a client sees one unbroken sequence of ids as it would from a single
// sender, however many senders the relay switches between. The relay thread and the
// receiver's worker both cut frames for it, so the count is atomic.
class FrameIdCounter {
 public:
  std::uint16_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint16_t> next_{0};
};

// A frame as the relay forwards it: one whole-frame datagram when it fits, else its
// chunks, cut once and stamped with each receiver's next frame id in turn.
class OutgoingFrame {
 public:
  // Nothing when the frame needs more chunks than the one-byte chunk count can number.
  static std::optional<OutgoingFrame> make(std::span<const std::uint8_t> frame);

  bool is_split() const { return split_; }

  // The datagrams for one receiver, valid until the next call; a split frame takes the
  // receiver's next frame id, a whole frame takes none.
  const std::vector<protocol::Bytes>& datagrams_for(FrameIdCounter& receiver_ids);

 private:
  OutgoingFrame(std::vector<protocol::Bytes> datagrams, bool split)
      : datagrams_(std::move(datagrams)), split_(split) {}

  std::vector<protocol::Bytes> datagrams_;
  bool split_;
};

}  // namespace orvane::relay
