/*
 * Turns a frame into encoded datagrams and puts them on the outbound queue. An oversized frame is
 * turned away first; the rest is encoded and queued under the counter's lock, so chunks from
 * callers sharing that counter do not interleave.
 */
#include "client/outbound.h"

#include <fmt/format.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "log/log.h"
#include "log/messages.h"
#include "protocol/datagram.h"
#include "protocol/encode.h"

namespace orvane::client {
namespace {

namespace messages = log::messages;

// The lock error with its category and code, not just its display text.
std::string diagnostic_form(const std::system_error& error) {
  return fmt::format("system_error {{ category: \"{}\", code: {}, message: \"{}\" }}",
                     error.code().category().name(), error.code().value(), error.what());
}

// Takes the next id; the counter wraps at 65,536 by its type.
std::vector<Bytes> split_with_next_id(ChunkCounter& counter, std::span<const std::uint8_t> frame) {
  const std::uint16_t frame_id = counter.next_frame_id++;
  std::vector<Bytes> datagrams = protocol::split_frame(frame, frame_id);
  log::info(messages::kSendingChunks, frame.size(), datagrams.size());
  return datagrams;
}

// Every datagram is offered even after one was refused.
bool queue_all(QueueSender<Bytes>& outbound, std::vector<Bytes> datagrams) {
  bool all_taken = true;
  for (Bytes& datagram : datagrams) {
    // put() hands back what it refused, so a value here means failure.
    if (outbound.put(std::move(datagram))) all_taken = false;
  }
  return all_taken;
}

}  // namespace

bool send_frame(QueueSender<Bytes>& outbound, ChunkCounter& counter,
                std::span<const std::uint8_t> frame) {
  if (frame.size() > protocol::kMaxSplittableFrame) {
    log::error(messages::kFrameTooLarge, frame.size(), protocol::kMaxSplittableFrame);
    return false;
  }

  // Locked inside the try because lock() can throw, yet declared outside it so that the lock is
  // held until the datagrams are queued.
  std::unique_lock lock(counter.mutex, std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error& error) {
    log::error(messages::kFailedToLockChunkCounter, diagnostic_form(error));
    return false;
  }

  if (protocol::fits_one_datagram(frame.size())) {
    return !outbound.put(protocol::encode_frame_datagram(frame));
  }
  // The id is taken before queueing, so it stays used even when the queue refuses the chunks.
  return queue_all(outbound, split_with_next_id(counter, frame));
}

}  // namespace orvane::client
