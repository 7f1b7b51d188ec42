#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "captured_client.h"

namespace orvane::client {
namespace {

using testing::CapturedClient;

TEST(ClientConstruction, HandsTheWorkerTheTextsUnchangedAndTheSameMac) {
  const std::string url = "https://user:secret@relay.test:4433/vm";
  CapturedClient with_hash(url, std::string("zz"));
  ASSERT_TRUE(with_hash.worker);
  EXPECT_EQ(with_hash.worker->url, url);
  EXPECT_EQ(with_hash.worker->certificate_hash, std::optional<std::string>("zz"));
  EXPECT_EQ(with_hash.worker->mac, with_hash.client.mac());
  EXPECT_EQ(with_hash.client.mac()[0], 0x52);
  EXPECT_EQ(with_hash.client.mac()[1], 0x54);

  CapturedClient without_hash("");
  ASSERT_TRUE(without_hash.worker);
  EXPECT_EQ(without_hash.worker->url, "");
  EXPECT_FALSE(without_hash.worker->certificate_hash);
}

TEST(ClientConstruction, ANewClientReadsItsInitialValues) {
  CapturedClient captured;
  const Client& client = captured.client;
  EXPECT_EQ(client.status(), ConnectionStatus::Disconnected);
  EXPECT_FALSE(client.is_connected());
  EXPECT_FALSE(client.is_registered());
  EXPECT_EQ(client.connection_attempts(), 0u);
  EXPECT_FALSE(client.assigned_address());
  EXPECT_FALSE(captured.worker->cells.shutdown_signal->requested());
}

TEST(ClientCells, WhatTheWorkerWritesTheClientReads) {
  CapturedClient captured;
  SharedCells& worker = captured.worker->cells;
  worker.attempt_counter->fetch_add(1);
  worker.connected_flag->store(true);
  worker.registered_flag->store(true);
  worker.assigned_address->store({10, 0, 2, 15});
  EXPECT_EQ(captured.client.connection_attempts(), 1u);
  EXPECT_TRUE(captured.client.is_connected());
  EXPECT_TRUE(captured.client.is_registered());
  EXPECT_EQ(captured.client.assigned_address(), (Ipv4Address{10, 0, 2, 15}));

  // The counter wraps like the worker's increment does.
  worker.attempt_counter->store(UINT32_MAX);
  worker.attempt_counter->fetch_add(1);
  EXPECT_EQ(captured.client.connection_attempts(), 0u);
}

TEST(ClientCells, StatusIsDerivedFromRegisteredThenConnected) {
  struct Case {
    bool registered;
    bool connected;
    ConnectionStatus status;
  };
  const Case cases[] = {
      {false, false, ConnectionStatus::Disconnected},
      {false, true, ConnectionStatus::Connecting},
      {true, false, ConnectionStatus::Connected},  // a lost session keeps its registration
      {true, true, ConnectionStatus::Connected},
  };
  for (const Case& c : cases) {
    SharedCells cells;
    cells.registered_flag->store(c.registered);
    cells.connected_flag->store(c.connected);
    EXPECT_EQ(derive_status(cells), c.status) << c.registered << c.connected;
  }
}

TEST(ClientShutdown, RaisesTheWorkersSignalAndChangesNothingElse) {
  CapturedClient captured;
  captured.client.shutdown();
  captured.client.shutdown();
  EXPECT_TRUE(captured.worker->cells.shutdown_signal->requested());
  EXPECT_EQ(captured.client.status(), ConnectionStatus::Disconnected);
  // The queues stay open: a stop request is no stop yet.
  EXPECT_TRUE(captured.client.send({}));
  EXPECT_EQ(captured.worker->outbound.try_take().state, TakeState::Item);
}

TEST(ClientShutdown, WakesTheWorkerThroughItsHookUntilTheHookIsRemoved) {
  CapturedClient captured;
  ShutdownSignal& signal = *captured.worker->cells.shutdown_signal;
  int wakes = 0;
  signal.set_wake([&] { ++wakes; });
  captured.client.shutdown();
  EXPECT_EQ(wakes, 1);
  signal.set_wake(nullptr);
  captured.client.shutdown();
  EXPECT_EQ(wakes, 1);
}

TEST(ClientInbound, FramesArriveInOrderAndAnEmptyFrameIsAFrame) {
  CapturedClient captured;
  EXPECT_FALSE(captured.client.recv());
  EXPECT_TRUE(captured.client.recv_all().empty());

  QueueSender<Bytes>& worker = captured.worker->inbound;
  worker.put(Bytes{});
  const std::optional<Bytes> empty = captured.client.recv();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  worker.put(Bytes{1});
  worker.put(Bytes{2, 2});
  worker.put(Bytes{3, 3, 3});
  EXPECT_EQ(captured.client.recv_all(), (std::vector<Bytes>{{1}, {2, 2}, {3, 3, 3}}));
  EXPECT_FALSE(captured.client.recv());
}

TEST(ClientInbound, FramesLeftByAnEndedWorkerAreStillDelivered) {
  CapturedClient captured;
  captured.worker->inbound.put(Bytes{1});
  captured.worker->inbound.put(Bytes{2});
  captured.worker.reset();
  EXPECT_EQ(captured.client.recv(), (Bytes{1}));
  EXPECT_EQ(captured.client.recv_all(), (std::vector<Bytes>{{2}}));
  EXPECT_FALSE(captured.client.recv());
  EXPECT_TRUE(captured.client.recv_all().empty());
}

TEST(ClientLifetime, DroppingTheClientClosesTheWorkersEnds) {
  std::optional<CapturedClient> captured(std::in_place);
  worker::WorkerInputs worker = std::move(*captured->worker);
  captured.reset();
  EXPECT_EQ(worker.outbound.try_take().state, TakeState::Closed);
  EXPECT_TRUE(worker.inbound.put(Bytes{1}));
  // The worker's own references keep the cells alive.
  worker.cells.registered_flag->store(true);
  EXPECT_TRUE(worker.cells.registered_flag->load());
}

}  // namespace
}  // namespace orvane::client
