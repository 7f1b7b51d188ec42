#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "worker/clock.h"
#include "worker/session_link.h"

namespace orvane::worker::testing {

struct SentDatagram {
  SteadyTime at;
  webtransport::Bytes payload;
};

// A session scripted by the test. Its send queue holds `room` datagrams until the
// test transmits them; it calls the loop back, as the component does, only from
// the test's own calls, never from inside a call of the loop.
class FakeSession final : public SessionLink {
 public:
  explicit FakeSession(const Clock& clock) : clock_(clock) {}

  webtransport::Result<void> send_datagram(std::span<const std::uint8_t> payload) override {
    const std::size_t index = sends_++;
    calls.fetch_add(1);
    if (const auto refusal = refusals_.find(index); refusal != refusals_.end()) {
      return webtransport::Error{refusal->second};
    }
    if (failure_) return webtransport::Error{"not connected"};
    if (!can_send_datagram()) {
      ++sends_while_full;
      return webtransport::Error{"send queue full"};
    }
    ++queued_;
    sent.push_back({clock_.now(), webtransport::Bytes(payload.begin(), payload.end())});
    return {};
  }
  // What had been sent by each flush.
  void flush() override { flushed_after.push_back(sent.size()); }
  bool can_send_datagram() const override { return queued_ < room_; }
  std::optional<webtransport::Result<webtransport::Bytes>> try_receive_datagram() override {
    if (!incoming_.empty()) {
      auto payload = std::move(incoming_.front());
      incoming_.pop_front();
      return webtransport::Result<webtransport::Bytes>(std::move(payload));
    }
    if (failure_) return webtransport::Result<webtransport::Bytes>(webtransport::Error{*failure_});
    return std::nullopt;
  }
  void set_event_callback(std::function<void()> callback) override {
    callback_ = std::move(callback);
  }
  std::optional<std::uint32_t> packets_dropped_unread() const override { return packets_dropped; }
  std::uint64_t datagrams_dropped_unread() const override { return datagrams_dropped; }

  // Scripting, by the test.
  void limit_room(std::size_t room) { room_ = room; }
  // The `index`-th send (from 0) fails with this text.
  void refuse_send(std::size_t index, std::string text) { refusals_[index] = std::move(text); }
  // The queued datagrams leave for the network.
  void transmit() {
    const bool was_full = !can_send_datagram();
    queued_ = 0;
    if (was_full) notify();
  }
  void deliver(webtransport::Bytes payload) {
    incoming_.push_back(std::move(payload));
    notify();
  }
  void end(std::string reason) {
    failure_ = std::move(reason);
    notify();
  }
  bool has_callback() const { return static_cast<bool>(callback_); }

  std::vector<SentDatagram> sent;
  std::vector<std::size_t> flushed_after;
  // What the session says it dropped unread, as the test sets it.
  std::uint32_t packets_dropped = 0;
  std::uint64_t datagrams_dropped = 0;
  std::size_t sends_while_full = 0;
  // Sends tried so far, readable from another thread.
  std::atomic<std::size_t> calls{0};

 private:
  void notify() {
    if (callback_) callback_();
  }

  const Clock& clock_;
  std::size_t room_ = std::numeric_limits<std::size_t>::max();
  std::size_t queued_ = 0;
  std::size_t sends_ = 0;
  std::map<std::size_t, std::string> refusals_;
  std::deque<webtransport::Bytes> incoming_;
  std::optional<std::string> failure_;
  std::function<void()> callback_;
};

}  // namespace orvane::worker::testing
