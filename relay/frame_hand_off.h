#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "relay/spsc_queue.h"
#include "webtransport/bytes.h"
#include "webtransport/session/memory_budget.h"

namespace orvane::relay {

// Frames from one worker thread to another without allocating across threads: the sender
// copies each frame into a buffer of its own, and the receiver hands the buffer back once
// it has sent the frame on, for the sender to fill again. A buffer made on one thread and
// freed on another has both threads contend for the allocator's lock on every frame; here
// every buffer is made and grown on the sending thread.
class FrameHandOff {
 public:
  struct Frame {
    std::uint64_t to = 0;
    webtransport::Bytes payload;
    bool split = false;
    webtransport::BudgetCharge charge;
  };

  // Room for at least capacity frames on their way.
  explicit FrameHandOff(std::size_t capacity);

  // Sender only. False, taking nothing, when the queue is full. The push is published with
  // release alone: the sender issues a sequentially consistent fence before it rings the
  // receiver's Doorbell, once for a burst of pushes.
  bool push(std::uint64_t to, std::span<const std::uint8_t> payload, bool split,
            webtransport::BudgetCharge charge);

  // Receiver only, after answering its Doorbell and a sequentially consistent fence. Gives
  // up to `most` frames in order to deliver(const Frame&), each buffer
  // going back to the sender after; the number given.
  template <class Deliver>
  std::size_t take(std::size_t most, Deliver&& deliver) {
    std::size_t taken = 0;
    for (; taken < most; ++taken) {
      auto frame = frames_.try_pop();
      if (!frame) break;
      deliver(static_cast<const Frame&>(*frame));
      frame->charge = {};
      // Never full while the sender makes no more buffers than frames fit: else freed here.
      (void)returned_.try_push(frame->payload);
    }
    return taken;
  }

  // Receiver only.
  bool empty() const { return frames_.empty(); }

  // Sender only: the buffers it has made so far.
  std::size_t buffers_made() const { return made_; }

 private:
  webtransport::Bytes spare_buffer();

  SpscQueue<Frame> frames_;
  SpscQueue<webtransport::Bytes> returned_;
  // Sender only.
  std::vector<webtransport::Bytes> spare_;
  std::size_t made_ = 0;
};

}  // namespace orvane::relay
