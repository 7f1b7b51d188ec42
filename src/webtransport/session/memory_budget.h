#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace orvane::webtransport {

// One limit on the bytes that every connection of a server holds for its peers (buffered
// datagrams, stream data, send queues, and whatever its owner charges besides), so that
// many connections cannot add up to more than the machine can give. A charge past the
// limit is refused and counted; the caller drops what it would have kept.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  // One thread's share of a budget that several threads charge: it takes from that budget
  // a chunk at a time and gives back what it holds beyond two chunks, so that the threads
  // do not contend for one counter on every charge. Only one thread may charge a share;
  // the budget counts up to two chunks a share more than is charged through them.
  MemoryBudget(std::shared_ptr<MemoryBudget> budget, std::size_t chunk)
      : limit_(budget->limit()), whole_(std::move(budget)), chunk_(chunk) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;
  ~MemoryBudget() {
    if (whole_) whole_->release(held_);
  }

  bool try_charge(std::size_t bytes) {
    if (take(bytes)) return true;
    refused_.fetch_add(1, std::memory_order_relaxed);
    if (whole_) whole_->refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  void release(std::size_t bytes) {
    const std::size_t used = used_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    if (whole_ && held_ - used > 2 * chunk_) {
      whole_->release(held_ - used - chunk_);
      held_ = used + chunk_;
    }
  }

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  bool take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    if (whole_) {
      if (used + bytes > held_) {
        // What is missing and a chunk more; at the edge of the limit, just what is missing.
        const std::size_t missing = used + bytes - held_;
        if (whole_->take(missing + chunk_)) {
          held_ += missing + chunk_;
        } else if (whole_->take(missing)) {
          held_ += missing;
        } else {
          return false;
        }
      }
      used_.store(used + bytes, std::memory_order_relaxed);
      if (used + bytes > peak_.load(std::memory_order_relaxed)) {
        peak_.store(used + bytes, std::memory_order_relaxed);
      }
      return true;
    }
    do {
      if (bytes > limit_ - std::min(used, limit_)) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    std::size_t peak = peak_.load(std::memory_order_relaxed);
    while (used + bytes > peak &&
           !peak_.compare_exchange_weak(peak, used + bytes, std::memory_order_relaxed)) {
    }
    return true;
  }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<std::uint64_t> refused_{0};
  // A share's: the budget it draws on, what it holds of it and the size it takes at a time.
  const std::shared_ptr<MemoryBudget> whole_;
  const std::size_t chunk_ = 0;
  std::size_t held_ = 0;
};

// Bytes charged to a budget by one holder, given back when the holder goes.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  explicit BudgetCharge(std::shared_ptr<MemoryBudget> budget) : budget_(std::move(budget)) {}
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  BudgetCharge(BudgetCharge&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetCharge& operator=(BudgetCharge&& other) noexcept {
    if (this != &other) {
      release_all();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BudgetCharge() { release_all(); }

  // Without a budget every charge succeeds.
  bool add(std::size_t bytes) {
    if (budget_ != nullptr && !budget_->try_charge(bytes)) return false;
    bytes_ += bytes;
    return true;
  }
  void remove(std::size_t bytes) {
    bytes = std::min(bytes, bytes_);
    bytes_ -= bytes;
    if (budget_ != nullptr) budget_->release(bytes);
  }
  std::size_t bytes() const { return bytes_; }

 private:
  void release_all() { remove(bytes_); }

  std::shared_ptr<MemoryBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace orvane::webtransport
