#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace orvane::client {

// An unbounded FIFO with one sending and one receiving handle, safe to use from
// two threads. Neither end ever blocks; each end tells the other when it is gone.
// The receiver may leave a wake hook that the sender calls when there is news for
// it: the queue went from empty to holding an item, or the sender went.
template <class T>
class QueueChannel {
 public:
  std::mutex mutex;
  std::deque<T> items;
  bool sender_alive = true;
  bool receiver_alive = true;
  // Called with the mutex held, so that it cannot run once it has been removed.
  std::function<void()> wake;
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

  // Hands the item back when the receiving end is gone. Only the first item put
  // into an empty queue wakes the receiver: it takes the ones behind it together.
  std::optional<T> put(T item) {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return std::optional<T>(std::move(item));
    const bool was_empty = channel_->items.empty();
    channel_->items.push_back(std::move(item));
    if (was_empty && channel_->wake) channel_->wake();
    return std::nullopt;
  }

 private:
  void release() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->sender_alive = false;
    if (channel_->wake) channel_->wake();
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

  // What try_take() would answer, without taking anything.
  TakeState peek() const {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->items.empty()) return TakeState::Item;
    return channel_->sender_alive ? TakeState::Empty : TakeState::Closed;
  }

  // Whether the sending end is still held, without taking anything.
  bool sender_alive() const {
    std::lock_guard lock(channel_->mutex);
    return channel_->sender_alive;
  }

  // Installs the hook the sender calls on news (see QueueChannel); an empty one
  // removes it. It runs on the sender's thread and must return at once. Once this
  // has returned, the hook it replaced is not running and is never called again.
  void set_wake(std::function<void()> wake) {
    std::lock_guard lock(channel_->mutex);
    channel_->wake = std::move(wake);
  }

 private:
  void release() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_alive = false;
    channel_->items.clear();
    channel_->wake = nullptr;
  }
  std::shared_ptr<QueueChannel<T>> channel_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto channel = std::make_shared<QueueChannel<T>>();
  return {QueueSender<T>(channel), QueueReceiver<T>(channel)};
}

}  // namespace orvane::client
