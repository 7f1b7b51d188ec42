#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <new>
#include <optional>
#include <vector>

namespace orvane::relay {

// A bounded queue from one producer thread to one consumer thread, without locks. The
// index stores and loads are sequentially consistent so that a producer that pushes and
// then rings a Doorbell cannot be missed by a consumer that answered the bell and then
// looks (see Doorbell).
template <class T>
class SpscQueue {
 public:
  // Room for at least capacity items.
  explicit SpscQueue(std::size_t capacity)
      : slots_(std::bit_ceil(capacity < 2 ? std::size_t{2} : capacity)), mask_(slots_.size() - 1) {}

  // Producer only. False, leaving value as it was, when the queue is full.
  bool try_push(T& value) { return push(value, std::memory_order_seq_cst); }

  // Producer only. As try_push, but the index is stored with release alone, which costs
  // no full barrier: before it rings a Doorbell for such pushes the producer issues
  // std::atomic_thread_fence(std::memory_order_seq_cst), and the consumer issues one after
  // it answers, before it looks.
  bool try_push_released(T& value) { return push(value, std::memory_order_release); }

  // Producer only.
  bool full() const {
    return tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire) ==
           slots_.size();
  }

  // Consumer only.
  std::optional<T> try_pop() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load()) return std::nullopt;
    std::optional<T> value = std::move(slots_[head & mask_]);
    slots_[head & mask_].reset();
    head_.store(head + 1, std::memory_order_release);
    return value;
  }

  // Consumer only.
  bool empty() const { return head_.load(std::memory_order_relaxed) == tail_.load(); }

 private:
  bool push(T& value, std::memory_order publish) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == slots_.size()) return false;
    slots_[tail & mask_] = std::move(value);
    tail_.store(tail + 1, publish);
    return true;
  }

  // The two indices on lines of their own: each is written by one side only.
  static constexpr std::size_t kLine = 64;
  std::vector<std::optional<T>> slots_;
  std::size_t mask_;
  alignas(kLine) std::atomic<std::size_t> head_{0};
  alignas(kLine) std::atomic<std::size_t> tail_{0};
};

// Wakes another thread's loop at most once for any number of rings until it answers:
// a burst of work costs one hand-over through the loop's queue.
//
//   producer:  queue.try_push(item); if (bell.ring()) asio::post(loop, [] { drain(); });
//   drain():   bell.answer(); while (auto item = queue.try_pop()) ...
//
// Answering before looking, with sequentially consistent operations on both sides, means
// that an item pushed after the last look rings again.
class Doorbell {
 public:
  // True when the caller must post the wake-up: none is pending.
  bool ring() { return !pending_.exchange(true); }
  void answer() { pending_.store(false); }

 private:
  std::atomic<bool> pending_{false};
};

}  // namespace orvane::relay
