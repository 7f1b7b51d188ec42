#include "worker/connection_worker.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "log/client_scope.h"
#include "log/log.h"
#include "log/messages.h"
#include "webtransport/session/polling_run.h"
#include "webtransport/tls_library_hold.h"
#include "worker/certificate_pin.h"
#include "worker/component_link.h"
#include "worker/connection_supervisor.h"
#include "worker/failure_code.h"
#include "worker/steady_clock.h"
#include "worker/thread_start.h"

namespace orvane::worker {
namespace {

// Nothing is unwound after a fatal error: the message goes straight to stderr,
// bypassing the logger, and the process ends.
[[noreturn]] void fail_fatally(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  std::fflush(stderr);
  std::abort();
}

using CertificatePin = std::optional<webtransport::Sha256Digest>;

void report_unusable_hash(const client::SharedCells& cells, std::string text) {
  cells.last_failure->record(std::string(failure_codes::kBadHash), std::move(text));
  cells.events->failed();
}

// The pin the supervisor works with (absent in standard mode), or nothing when the
// text is unusable and the worker ends without a single attempt.
std::optional<CertificatePin> settle_certificate_pin(const std::optional<std::string>& hash_text,
                                                     const client::SharedCells& cells) {
  namespace messages = log::messages;
  if (hash_text) log::info(messages::kUsingCertificateHash, *hash_text);
  const PinPreparation preparation = prepare_pin(hash_text);
  if (const auto* pinned = std::get_if<PinnedMode>(&preparation)) {
    return CertificatePin(pinned->digest);
  }
  if (const auto* unusable = std::get_if<UnusableHexText>(&preparation)) {
    log::error(messages::kInvalidHexHash, unusable->decoder_text);
    report_unusable_hash(cells, "certificate hash is not hexadecimal: " + unusable->decoder_text);
    return std::nullopt;
  }
  if (const auto* unusable = std::get_if<UnusableLength>(&preparation)) {
    log::error(messages::kHashMustBe32Bytes, unusable->length);
    report_unusable_hash(cells, "certificate hash must be 32 bytes, got " +
                                    std::to_string(unusable->length) + " bytes");
    return std::nullopt;
  }
  return CertificatePin();
}

// Prepares the pin, then supervises connections until the worker is to stop.
asio::awaitable<void> run_main_task(asio::io_context& io, WorkerInputs worker) {
  auto pin = settle_certificate_pin(worker.certificate_hash, worker.cells);
  if (!pin) co_return;
  SteadyClock clock(io.get_executor());
  ComponentConnector connector(io, *pin, worker.trust_roots);
  ConnectionSupervisor supervisor(connector, clock, worker);
  co_await supervisor.run();
}

// Everything the worker owns is created and destroyed on this thread: the main task
// releases the queue ends and cells when it completes, the io_context with any
// component task still on it goes when this function returns, and so do the inputs
// not handed to a main task.
void run_until_done(const std::shared_ptr<WorkerLifetime>& lifetime, WorkerInputs worker) {
  try {
    asio::io_context io;
    webtransport::PollWindow poll_window({.cap = worker.longest_poll});
    // Once the main task is done, component tasks still queued (the drivers of a
    // connection not yet fully closed) are not waited for: they are dropped with
    // the io_context. An interrupt drops the main task the same way.
    if (lifetime->begin([&io] { io.stop(); })) {
      asio::co_spawn(io, run_main_task(io, std::move(worker)), [&io](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
        io.stop();
      });
      webtransport::run_with_polling(io, poll_window);
    }
    lifetime->leave();
  } catch (const std::exception& failure) {
    fail_fatally("connection worker failed", failure.what());
  } catch (...) {
    fail_fatally("connection worker failed", "unknown exception");
  }
}

void run_worker_thread(WorkerInputs worker) noexcept {
  const std::shared_ptr<WorkerLifetime> lifetime = worker.lifetime;
  const log::ClientScope scope(worker.mac);
  {
    // The process may exit while this thread still frees its sessions: when the environment's
    // wait for it runs out, or when nothing waits (a process ending with exit()).
    const webtransport::TlsLibraryHold tls_library;
    run_until_done(lifetime, std::move(worker));
  }
  lifetime->finish();
}

}  // namespace

void spawn_connection_worker(WorkerInputs inputs) {
  // The inputs move into a shared holder: std::function needs a copyable callable.
  auto held = std::make_shared<WorkerInputs>(std::move(inputs));
  const int rv = start_detached_thread([held] { run_worker_thread(std::move(*held)); });
  if (rv != 0) {
    fail_fatally("failed to spawn thread", std::generic_category().message(rv).c_str());
  }
}

}  // namespace orvane::worker
