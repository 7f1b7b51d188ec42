/*
 * Turns the command line into a running relay and keeps it going until SIGINT or SIGTERM. Parsed
 * options lead to the log, the credentials, the reset key, the optional TAP port, the worker pool
 * and finally the server; a failure on the way is logged and ends the start. One thread runs the
 * io_context with the server's coroutines, the signals and the uplink, while the pool's threads
 * run the connections. Once ready, the relay prints its address and certificate digest; the
 * counters follow on SIGUSR1 and at exit.
 */
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "relay/certificate.h"
#include "relay/counters.h"
#include "relay/log_sink.h"
#include "relay/options.h"
#include "relay/output_channel.h"
#include "relay/relay_server.h"
#include "relay/reset_key.h"
#include "relay/tap_device.h"
#include "relay/tap_port.h"
#include "relay/worker_pool.h"
#include "webtransport/server.h"
#include "webtransport/session/task_failure.h"

namespace {

using namespace orvane;
using namespace std::chrono_literals;

// How long sessions get to see the stop before the loop is stopped regardless.
constexpr auto kStopGrace = 1s;

// Everything the relay writes, without ever waiting for whoever reads it.
struct Output {
  // Standard output carries the lines meant for other programs, standard error the log, so either
  // can be read without the other.
  relay::OutputChannel lines{STDOUT_FILENO};
  relay::OutputChannel log{STDERR_FILENO};

  // Both channels together, since the counters line has a single figure for them.
  std::uint64_t dropped() const { return lines.dropped() + log.dropped(); }
};

// The sink keeps a reference to channel, so the channel has to outlive the logger. In run() the
// Output is declared first and therefore destroyed last.
std::shared_ptr<spdlog::logger> make_logger(spdlog::level::level_enum level,
                                            relay::OutputChannel& channel) {
  auto sink = std::make_shared<relay::ChannelSink>(channel);
  auto logger = std::make_shared<spdlog::logger>("orvane-relay", std::move(sink));
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
  logger->set_level(level);
  return logger;
}

// The certificate files and the digest that clients pin.
struct Credentials {
  std::optional<relay::GeneratedCertificate> generated;  // owns the files when made here
  std::string certificate_file;
  std::string private_key_file;
  relay::CertificateDigest digest{};
};

// Files given by the user are only read, never created or owned. The key file is dereferenced
// without a check because parse_command_line() refuses one of the pair without the other.
webtransport::Result<Credentials> prepare_credentials(const relay::Options& options) {
  Credentials credentials;
  if (options.certificate_file) {
    auto digest = relay::certificate_file_digest(*options.certificate_file);
    if (!digest) return digest.error();
    if (auto readable = relay::check_readable(*options.private_key_file); !readable) {
      return readable.error();
    }
    credentials.certificate_file = *options.certificate_file;
    credentials.private_key_file = *options.private_key_file;
    credentials.digest = digest.value();
    return credentials;
  }
  auto generated = relay::GeneratedCertificate::create(std::chrono::system_clock::now());
  if (!generated) return generated.error();
  // Moved into credentials before its paths are read, so that the owner of the files leaves this
  // function together with their names. Without it the certificate would end with this scope.
  credentials.generated.emplace(std::move(generated).value());
  credentials.certificate_file = credentials.generated->certificate_file();
  credentials.private_key_file = credentials.generated->private_key_file();
  credentials.digest = credentials.generated->digest();
  return credentials;
}

// A certificate of one's own that pinning clients refuse would otherwise show only as
// their failed attempts, on their side.
void warn_unless_pinnable(const relay::Options& options, spdlog::logger& log) {
  if (!options.certificate_file) return;
  auto der = relay::certificate_file_der(*options.certificate_file);
  // Being unable to decode the file is no reason to stop here: this check only adds a warning and
  // never decides whether the relay starts.
  if (!der) return;
  const auto rejection = relay::pinning_rejection(der.value(), std::chrono::system_clock::now());
  if (!rejection) return;
  log.warn(
      "clients that pin the digest of {} will reject it: {} (they accept only an ECDSA P-256 "
      "certificate that is valid now and for at most 14 days)",
      *options.certificate_file, *rejection);
}

// What makes a restarted relay's Stateless Resets believable: the same secret as before.
webtransport::Result<relay::ResetKey> prepare_reset_key(const relay::Options& options) {
  // A key file named explicitly wins over derivation from the private key, so with both given the
  // private key plays no part in the secret.
  if (options.reset_key_file) return relay::load_or_create_reset_key(*options.reset_key_file);
  if (options.private_key_file) return relay::reset_key_from_private_key(*options.private_key_file);
  // A generated certificate changes with every start, and clients pinning it cannot
  // come back anyway: a random secret is as good.
  return relay::ResetKey{};
}

// Spawned once server.stop() has been called. Looks every 10 ms whether the sessions are gone, for
// at most kStopGrace, then stops the loop either way, which lets io.run() in run() return. The
// wait is asynchronous because the closing sessions may need this same loop.
asio::awaitable<void> stop_when_finished(relay::RelayServer& server, asio::io_context& io) {
  asio::steady_timer timer(io);
  const auto give_up = std::chrono::steady_clock::now() + kStopGrace;
  while (!server.finished() && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(10ms);
    co_await timer.async_wait(asio::use_awaitable);
  }
  io.stop();
}

void print_counters(const relay::RelayServer& server, Output& output) {
  output.lines.write_line(
      relay::counters_line(server.counters(), server.server_stats(), output.dropped()));
}

// A wait on a signal_set fires once, so the handler arms the next one after printing. An error,
// such as cancellation, ends the chain. All three references are kept by the handler and must stay
// valid for as long as the loop runs.
void print_counters_on_request(asio::signal_set& signals, const relay::RelayServer& server,
                               Output& output) {
  signals.async_wait([&signals, &server, &output](const std::error_code& error, int) {
    if (error) return;
    print_counters(server, output);
    print_counters_on_request(signals, server, output);
  });
}

webtransport::ServerConfig server_config(const relay::Options& options,
                                         const Credentials& credentials,
                                         relay::ResetKey reset_key) {
  const relay::Limits& limits = options.limits;
  webtransport::ServerConfig config;
  config.stateless_reset_secret = std::move(reset_key);
  config.listen_address = options.listen;
  config.certificate_file = credentials.certificate_file;
  config.private_key_file = credentials.private_key_file;
  config.idle_timeout = options.idle_timeout;
  config.session_deadline = limits.handshake_timeout;
  config.unvalidated_session_deadline = limits.unvalidated_handshake_timeout;
  config.max_connections = limits.max_connections;
  config.max_handshakes_per_source = limits.max_handshakes_per_source;
  config.retry_threshold = limits.retry_threshold;
  config.max_field_section_size = limits.max_field_section;
  config.max_field_count = limits.max_fields;
  config.max_early_datagrams = limits.max_early_datagrams;
  // Mebibytes to bytes: 256 becomes 268435456.
  config.memory_budget = limits.memory_budget_mib << 20;
  return config;
}

// Returns the exit code of the process. The order of the declarations matters: locals are
// destroyed in reverse, so the server goes before the TAP port, the loop, the logger and the
// output channels it was handed.
int run(const relay::Options& options) {
  // A reader that went away must not end the relay: its writes just fail.
  std::signal(SIGPIPE, SIG_IGN);
  Output output;
  const auto log = make_logger(options.log_level, output.log);

  auto credentials = prepare_credentials(options);
  if (!credentials) {
    log->error("{}", credentials.error().text());
    return 1;
  }
  warn_unless_pinnable(options, *log);

  auto reset_key = prepare_reset_key(options);
  if (!reset_key) {
    log->error("{}", reset_key.error().text());
    return 1;
  }

  // The hint of 1 tells asio that a single thread runs this context, the one that calls io.run()
  // below.
  asio::io_context io(1);
  // Declared before the server, which writes to it until it is destroyed.
  std::optional<relay::TapPort> tap;
  // Opened ahead of the worker pool, so a device that cannot be had ends the start before any
  // connection is served.
  if (options.tap) {
    auto device = relay::open_tap_device(*options.tap);
    if (!device) {
      log->error("{}", device.error().text());
      return 1;
    }
    tap.emplace(io, std::move(device).value(), *options.tap);
  }

  auto workers = relay::WorkerPool::start(
      io, server_config(options, credentials.value(), std::move(reset_key).value()),
      options.threads, options.poll_window);
  if (!workers) {
    // The component's text already names the address.
    log->error("{}", workers.error().text());
    return 1;
  }
  // Asked of the pool rather than taken from the options: with port 0 only the bound socket knows
  // the port. It is copied now because the pool moves into the server below.
  const auto local = workers.value()->local_endpoint();
  log->debug("socket buffers: {} bytes to receive, {} bytes to send, on each of {} sockets",
             workers.value()->receive_buffer_bytes(), workers.value()->send_buffer_bytes(),
             options.threads);
  // Many systems cap a socket's buffers at about 200 KiB, where a burst (every client
  // reconnecting at once after a restart) overflows them and the kernel drops its packets.
  if (const int wanted = webtransport::kSocketBufferRequest;
      workers.value()->receive_buffer_bytes() < wanted ||
      workers.value()->send_buffer_bytes() < wanted) {
    log->warn(
        "socket buffers capped by the system at {} bytes to receive and {} to send, of {} "
        "asked for: bursts may be dropped (see socket_drops); raise net.core.rmem_max and "
        "net.core.wmem_max to {}",
        workers.value()->receive_buffer_bytes(), workers.value()->send_buffer_bytes(), wanted,
        wanted);
  }
  // With a single socket there is nothing to steer between, so the message would mean nothing.
  if (options.threads > 1 && !workers.value()->steered()) {
    log->info(
        "the kernel does not steer packets by connection id here: those that reach "
        "another thread's socket are handed over");
  }
  const relay::RelayServerOptions server_options{
      .idle_timeout = options.idle_timeout,
      .limits = {.sessions_per_source = options.limits.max_sessions_per_source,
                 .flood_rate = options.limits.flood_rate,
                 .probe_timeout = options.limits.probe_timeout,
                 .uplink_macs = options.limits.max_uplink_macs}};
  // Takes the pool over: workers must not be used after this, which is why every question to the
  // pool stands above.
  relay::RelayServer server(std::move(workers).value(),
                            relay::AddressPool(options.pool, options.services), server_options,
                            *log, output.lines);

  asio::signal_set stop_signals(io, SIGINT, SIGTERM);
  // Armed once. A second SIGINT or SIGTERM during the grace period neither restarts the stop nor
  // kills the process, as the set still catches both. Capturing locals by reference works because
  // handlers run only inside io.run(), while this frame is alive.
  stop_signals.async_wait([&](const std::error_code& error, int signal) {
    if (error) return;
    log->info("{} received, closing every session", signal == SIGINT ? "SIGINT" : "SIGTERM");
    server.stop();
    asio::co_spawn(io, stop_when_finished(server, io), webtransport::fatal_on_exception("relay"));
  });
  asio::signal_set counter_signals(io, SIGUSR1);
  print_counters_on_request(counter_signals, server, output);
  // Only now that the signals are caught: whoever reacts to these lines at once with
  // SIGUSR1 or SIGTERM would otherwise kill the relay by the signal's default action.
  output.lines.write_line("listening " + relay::endpoint_text(local));
  output.lines.write_line("certificate sha256 " + relay::hex_text(credentials.value().digest));
  log->info("listening on {} with {} worker threads", relay::endpoint_text(local), options.threads);

  // Rethrowing from the completion handler carries the exception out of io.run() and out of run(),
  // where nothing catches it, so the relay does not go on without accepting sessions.
  asio::co_spawn(io, server.accept_sessions(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  if (tap)
    asio::co_spawn(io, server.serve_uplink(*tap), webtransport::fatal_on_exception("relay uplink"));
  // Blocks until stop_when_finished() stops the loop; the pending signal waits keep it from
  // running out of work before that. Whatever is spawned on this context runs on this thread, one
  // handler at a time.
  io.run();

  // The loop has ended but the server still exists, so its counters can be read a last time.
  print_counters(server, output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Views into argv, without the program's name; argv lasts as long as the process, so they stay
  // valid.
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  auto command_line = relay::parse_command_line(arguments);
  if (!command_line) {
    // Written directly, since no output channel exists yet. The usage text is a string_view, which
    // promises no terminator, hence the explicit length. Exit code 2 sets a bad command line apart
    // from a failed start, which gives 1.
    std::fprintf(stderr, "orvane-relay: %s\n%.*s", command_line.error().text().c_str(),
                 static_cast<int>(relay::kUsage.size()), relay::kUsage.data());
    return 2;
  }
  // The parser returns at the first --version or --help it meets, so at most one of the two is
  // set.
  if (command_line.value().version) {
    std::printf("orvane-relay %s\n", ORVANE_RELAY_VERSION);
    return 0;
  }
  if (command_line.value().help) {
    std::fwrite(relay::kUsage.data(), 1, relay::kUsage.size(), stdout);
    return 0;
  }
  return run(command_line.value().options);
}
