#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "worker/connection_worker.h"

namespace orvane::worker {
namespace {

using std::chrono::steady_clock;

struct StartedWorker {
  client::QueueSender<client::Bytes> outbound;
  client::QueueReceiver<client::Bytes> inbound;
  client::SharedCells cells;
  std::shared_ptr<WorkerLifetime> lifetime;
};

// A real worker thread; with nothing listening at its URL it keeps trying, in its
// connects and in its waits between them.
StartedWorker start_worker(std::shared_ptr<WorkerLifetime> lifetime) {
  auto [outbound_sender, outbound_receiver] = client::make_queue<client::Bytes>();
  auto [inbound_sender, inbound_receiver] = client::make_queue<client::Bytes>();
  StartedWorker started{
      std::move(outbound_sender), std::move(inbound_receiver), {}, std::move(lifetime)};
  spawn_connection_worker(WorkerInputs{.outbound = std::move(outbound_receiver),
                                       .inbound = std::move(inbound_sender),
                                       .url = "https://127.0.0.1:1/",
                                       .certificate_hash = std::nullopt,
                                       .cells = started.cells,
                                       .mac = {0x52, 0x54, 0, 0, 0, 1},
                                       .lifetime = started.lifetime});
  return started;
}

TEST(WorkerLifetime, AnInterruptEndsAWorkerInTheMiddleOfItsRetriesAtOnce) {
  StartedWorker worker = start_worker(std::make_shared<WorkerLifetime>());
  // Into its first wait of 2 s between attempts, or about to be.
  const auto waiting = steady_clock::now() + std::chrono::seconds(10);
  while (worker.cells.attempt_counter->load() == 0 && steady_clock::now() < waiting) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(worker.cells.attempt_counter->load(), 1u);
  EXPECT_FALSE(worker.lifetime->finished());

  worker.lifetime->interrupt();
  // Well within the first wait: the worker did not sleep it out.
  EXPECT_TRUE(worker.lifetime->wait_until(steady_clock::now() + std::chrono::milliseconds(1500)));
  EXPECT_EQ(worker.cells.attempt_counter->load(), 1u);
  // Everything it held is released: its end of the outbound queue is gone.
  EXPECT_TRUE(worker.outbound.put(client::Bytes{1}).has_value());
}

TEST(WorkerLifetime, AWorkerInterruptedBeforeItRunsMakesNoAttempt) {
  auto lifetime = std::make_shared<WorkerLifetime>();
  lifetime->interrupt();
  StartedWorker worker = start_worker(lifetime);
  EXPECT_TRUE(lifetime->wait_until(steady_clock::now() + std::chrono::seconds(10)));
  EXPECT_EQ(worker.cells.attempt_counter->load(), 0u);
  EXPECT_TRUE(worker.outbound.put(client::Bytes{1}).has_value());
}

}  // namespace
}  // namespace orvane::worker
