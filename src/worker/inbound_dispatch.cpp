/*
 * Decodes each datagram and routes it by kind. Control messages update the shared registration
 * cells, while whole frames and frames completed from chunks take one path that counts them,
 * queues them and then notifies.
 */
#include "worker/inbound_dispatch.h"

#include <fmt/format.h>

#include <variant>

#include "log/log.h"
#include "log/messages.h"
#include "protocol/assigned.h"

namespace orvane::worker {

// Both arguments are kept as references and must outlive the dispatcher.
InboundDispatcher::InboundDispatcher(client::QueueSender<client::Bytes>& inbound,
                                     const client::SharedCells& cells)
    : inbound_(inbound), cells_(cells) {}

void InboundDispatcher::dispatch(const client::Bytes& payload) {
  // Overload resolution picks the handler, so a decoded kind that no overload accepts fails to
  // compile.
  std::visit([this](const auto& decoded) { handle(decoded); }, protocol::decode_datagram(payload));
}

void InboundDispatcher::handle(const protocol::ControlMessage& message) {
  if (!protocol::is_assigned_message(message.text)) return;
  // Registered even when no address can be read from the answer.
  saw_assigned_ = true;
  // The exchange returns the earlier value, so repeated answers don't log the registration again
  // while the flag stays set.
  const bool was_registered = cells_.registered_flag->exchange(true);
  const auto address = protocol::parse_assigned_address(message.text);
  if (!address) {
    if (!was_registered) log::info(log::messages::kRegisteredWithoutAddress);
    report_status();
    return;
  }
  // Repeated answers with the same address say nothing new.
  const bool changed = cells_.assigned_address->load() != address;
  // Stored only after the comparison above, which would otherwise never see a change.
  cells_.assigned_address->store(*address);
  if (!was_registered || changed) log::info(log::messages::kRegistered, fmt::join(*address, "."));
  report_status();
}

void InboundDispatcher::report_status() {
  cells_.events->status_changed(static_cast<std::int32_t>(client::derive_status(cells_)));
}

void InboundDispatcher::handle(const protocol::FrameDatagram& datagram) {
  deliver(client::Bytes(datagram.frame.begin(), datagram.frame.end()));
}

void InboundDispatcher::handle(const protocol::ChunkDatagram& chunk) {
  client::ClientStats& stats = *cells_.stats;
  const std::uint64_t given_up_before = reassembly_.given_up();
  auto completed = reassembly_.offer(chunk.frame_id, chunk.index, chunk.count, chunk.data);
  // The table keeps a running total, so only the difference is added: 3 before and 5 after adds 2.
  // This comes before the return, as an offer that completes nothing can still give up frames.
  stats.add(stats.frames_given_up, reassembly_.given_up() - given_up_before);
  if (!completed) return;
  stats.add(stats.reassemblies);
  log::info(log::messages::kReassembledFrame, completed->bytes.size(),
            static_cast<unsigned>(completed->chunk_count));
  deliver(std::move(completed->bytes));
}

void InboundDispatcher::handle(const protocol::UnknownKind& unknown) {
  log::warn(log::messages::kUnknownMessageType, static_cast<unsigned>(unknown.kind));
}

void InboundDispatcher::deliver(client::Bytes frame) {
  client::ClientStats& stats = *cells_.stats;
  stats.add(stats.frames_in);
  // The size is read before the move below empties the frame.
  stats.add(stats.bytes_in, frame.size());
  (void)inbound_.put(std::move(frame));
  // Notified after the put, so that whoever reacts finds the frame already queued.
  cells_.events->notify();
}

}  // namespace orvane::worker
