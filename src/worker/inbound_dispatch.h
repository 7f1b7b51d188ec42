#pragma once

#include "client/client_shared.h"
#include "protocol/decode.h"
#include "protocol/reassembly_table.h"

namespace orvane::worker {

// Turns the relay's datagrams into what the JavaScript side sees: the registration
// state, the assigned address and received frames. One per session, so that
// partly received frames never outlive their session.
class InboundDispatcher {
 public:
  InboundDispatcher(client::QueueSender<client::Bytes>& inbound, const client::SharedCells& cells);

  void dispatch(const client::Bytes& payload);

  // Whether an Assigned message has come in this session, with or without an address.
  bool saw_assigned() const { return saw_assigned_; }

 private:
  void handle(const protocol::Ignored&) {}
  void handle(const protocol::ControlMessage& message);
  void handle(const protocol::FrameDatagram& datagram);
  void handle(const protocol::ChunkDatagram& chunk);
  void handle(const protocol::UnknownKind& unknown);

  void report_status();
  // A frame that cannot be delivered because the JavaScript object is gone is dropped.
  void deliver(client::Bytes frame);

  client::QueueSender<client::Bytes>& inbound_;
  const client::SharedCells& cells_;
  protocol::ReassemblyTable reassembly_;
  bool saw_assigned_ = false;
};

}  // namespace orvane::worker
