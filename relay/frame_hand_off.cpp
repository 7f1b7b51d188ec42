#include "relay/frame_hand_off.h"

#include <algorithm>

namespace orvane::relay {
namespace {

// Room a new buffer starts with: an Ethernet frame of the usual size and its datagram's kind
// byte fit without growing it later.
constexpr std::size_t kFirstRoom = 1536;

}  // namespace

// Twice the room to give back: one buffer more than fit the queue may be on its way at once.
FrameHandOff::FrameHandOff(std::size_t capacity) : frames_(capacity), returned_(2 * capacity) {}

bool FrameHandOff::push(std::uint64_t to, std::span<const std::uint8_t> payload, bool split,
                        webtransport::BudgetCharge charge) {
  Frame frame{.to = to, .payload = spare_buffer(), .split = split, .charge = std::move(charge)};
  frame.payload.assign(payload.begin(), payload.end());
  if (frames_.try_push_released(frame)) {
    ++pushed_;
    return true;
  }
  spare_.push_back(std::move(frame.payload));
  return false;
}

webtransport::Bytes FrameHandOff::spare_buffer() {
  if (spare_.empty()) {
    while (auto returned = returned_.try_pop()) spare_.push_back(std::move(*returned));
  }
  if (spare_.empty()) {
    ++made_;
    webtransport::Bytes fresh;
    fresh.reserve(kFirstRoom);
    return fresh;
  }
  webtransport::Bytes buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

}  // namespace orvane::relay
