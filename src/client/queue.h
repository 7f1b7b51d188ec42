#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::client {

// An unbounded FIFO with one sending and one receiving handle, safe to use from
// two threads. Neither end ever blocks; each end tells the other when it is gone.
template <class T>
class QueueChannel {
 public:
  std::mutex mutex;
  std::deque<T> items;
  bool sender_alive = true;
  bool receiver_alive = true;
};

enum class TakeState { Item, Empty, Closed };

template <class T>
struct Take {
  TakeState state;
  std::optional<T> item;
};

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueChannel<T>> channel) : channel_(std::move(channel)) {}
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() { release(); }

  // Hands the item back when the receiving end is gone.
  std::optional<T> put(T item) {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return std::optional<T>(std::move(item));
    channel_->items.push_back(std::move(item));
    return std::nullopt;
  }

 private:
  void release() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->sender_alive = false;
  }
  std::shared_ptr<QueueChannel<T>> channel_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<QueueChannel<T>> channel) : channel_(std::move(channel)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { release(); }

  // Items queued before the sender went are still delivered before Closed.
  Take<T> try_take() {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->items.empty()) {
      Take<T> take{TakeState::Item, std::move(channel_->items.front())};
      channel_->items.pop_front();
      return take;
    }
    return {channel_->sender_alive ? TakeState::Empty : TakeState::Closed, std::nullopt};
  }

  // Whether the sending end is still held, without taking anything.
  bool sender_alive() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->sender_alive;
  }

 private:
  void release() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->items.clear();
  }
  std::shared_ptr<QueueChannel<T>> channel_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto channel = std::make_shared<QueueChannel<T>>();
  return {QueueSender<T>(channel), QueueReceiver<T>(channel)};
}

}  // namespace orvane::client
