#pragma once

#include <atomic>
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
    // Stored before the flag is read, as the sender sets the flag before it reads the count.
    if (taken > 0) delivered_.store(delivered_.load(std::memory_order_relaxed) + taken);
    return taken;
  }

  // Sender only: how many frames it has pushed, and how many of them the receiver has
  // delivered. A sender that waits for the receiver to reach a count sets the flag first;
  // the receiver, after take(), clears it and tells the sender when it was set.
  std::uint64_t pushed() const { return pushed_; }
  std::uint64_t delivered() const { return delivered_.load(); }
  void sender_waits() { sender_waits_.store(true); }
  // Receiver only.
  bool sender_asked_to_be_told() { return sender_waits_.load() && sender_waits_.exchange(false); }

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
  std::uint64_t pushed_ = 0;
  // Receiver writes, sender reads.
  alignas(64) std::atomic<std::uint64_t> delivered_{0};
  std::atomic<bool> sender_waits_{false};
};

}  // namespace orvane::relay
