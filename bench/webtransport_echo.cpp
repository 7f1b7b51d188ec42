// The WebTransport client component against Deno's echo peer on loopback: how long a connect
// takes, and how many 952-byte datagrams per second come back when at most a window of them is
// outstanding. Prints figures; asserts nothing.

#include <sys/resource.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "webtransport/client.h"
#include "webtransport/run_on_loop.h"
#include "webtransport/server.h"
#include "webtransport/test_peer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvane::test::DenoEchoPeer;
using orvane::test::TestCertificates;
namespace wt = orvane::webtransport;

// Also the count that print_connects prints, so the times given to it have to come from a run with
// this default.
constexpr int kConnects = 20;
// Against the component's own server, enough connects for a steady median and CPU figure.
constexpr int kOwnServerConnects = 200;
constexpr std::size_t kDatagramSize = 952;
constexpr int kDatagramsPerWindow = 20000;
// Run in this order on one session, smallest first.
constexpr int kWindows[] = {1, 8, 64, 256, 1024};
// With nothing echoed for this long, whatever is outstanding counts as lost, so that the window
// opens again.
constexpr auto kStall = 20ms;
// After the last send, echoes still arriving within this time are counted.
constexpr auto kTail = 200ms;
// A run stops sending after this, however far it got, so that a slow machine stays bounded.
constexpr auto kRunCap = 10s;

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Both servers here use the certificate called "good", so this one digest serves for the Deno peer
// and for OwnServer.
wt::ClientConfig pinned_config() {
  wt::ClientConfig config;
  config.certificate_check = wt::PinnedCertificates{{TestCertificates::instance().digest("good")}};
  return config;
}

// Turns a failed creation into an exception, which ends the benchmark instead of leaving a figure
// out.
wt::ClientEndpoint make_endpoint(asio::io_context& io) {
  auto endpoint = wt::ClientEndpoint::create(io, pinned_config());
  if (!endpoint) throw std::runtime_error("endpoint: " + endpoint.error().text());
  return std::move(endpoint).value();
}

// Endpoint creation and the connect until the session is established, each on a fresh endpoint.
asio::awaitable<std::vector<Clock::duration>> time_connects(asio::io_context& io, std::string url,
                                                            int count = kConnects) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    // Created inside the timed span and destroyed at the end of each turn, after the time was
    // taken, so teardown is not part of any figure.
    auto endpoint = make_endpoint(io);
    auto session = co_await wt::connect(endpoint, url);
    const auto established = Clock::now();
    if (!session) throw std::runtime_error("connect: " + session.error().text());
    times.push_back(established - start);
  }
  co_return times;
}

// The elapsed time runs from the first send to the last echo and stays zero if nothing came back.
struct EchoRun {
  int window = 0;
  int sent = 0;
  int echoed = 0;
  Clock::duration elapsed{};
};

// Takes every echo that has arrived; throws if the session has ended.
int take_echoes(wt::Session& session) {
  int count = 0;
  // An empty result means nothing is waiting and ends the loop; a result that holds an error means
  // the session is over.
  while (auto ready = session.try_receive_datagram()) {
    if (!*ready) throw std::runtime_error("session ended: " + ready->error().text());
    ++count;
  }
  return count;
}

// Alternates between filling the window and waiting for echoes, then waits once more for late
// ones. Nothing is sent again, so a lost datagram stays in the loss figure.
asio::awaitable<EchoRun> run_window(wt::Session& session, int window) {
  const std::vector<std::uint8_t> payload(kDatagramSize, 0x5a);
  EchoRun run{.window = window};
  int written_off = 0;  // outstanding datagrams given up as lost at a stall
  const auto start = Clock::now();
  auto last_echo = start;
  while (run.sent < kDatagramsPerWindow && Clock::now() - start < kRunCap) {
    // Example for a window of 8: with 8 sent, 5 echoed and 3 written off, none is outstanding and
    // 8 more may go. If one of the 3 still arrives, the sum drops to -1 and 9 may go, so late
    // echoes widen the window a little.
    while (run.sent < kDatagramsPerWindow && run.sent - run.echoed - written_off < window) {
      if (auto sent = session.send_datagram(payload); !sent) {
        throw std::runtime_error("send: " + sent.error().text());
      }
      ++run.sent;
    }
    // Bounded by the stall time, so that a window lost as a whole cannot hold up the run.
    co_await session.wait_readable(Clock::now() + kStall);
    const int echoes = take_echoes(session);
    if (echoes > 0) {
      run.echoed += echoes;
      last_echo = Clock::now();
    } else if (Clock::now() - last_echo >= kStall) {
      // Assigned, not added: the difference already includes what earlier stalls wrote off.
      // Because last_echo stays where it is, each further wait without an echo in a long silence
      // writes off whatever was sent since.
      written_off = run.sent - run.echoed;
    }
  }
  const auto tail_end = Clock::now() + kTail;
  // Compares with everything sent, written off or not, so a late echo still counts as echoed. The
  // wait ends early once all are back.
  while (run.echoed < run.sent && Clock::now() < tail_end) {
    co_await session.wait_readable(tail_end);
    if (const int echoes = take_echoes(session); echoes > 0) {
      run.echoed += echoes;
      last_echo = Clock::now();
    }
  }
  // Measured to the last echo, so the silent end of the tail does not lower the rate.
  run.elapsed = last_echo - start;
  co_return run;
}

asio::awaitable<std::vector<EchoRun>> run_echoes(asio::io_context& io, std::string url) {
  // One endpoint and one session serve all window sizes, so connecting is in none of the runs'
  // times.
  auto endpoint = make_endpoint(io);
  auto session = co_await wt::connect(endpoint, url);
  if (!session) throw std::runtime_error("connect: " + session.error().text());
  std::vector<EchoRun> runs;
  for (const int window : kWindows) runs.push_back(co_await run_window(session.value(), window));
  co_return runs;
}

// User and system time of the whole process, all threads included; that is why the connect figure
// covers client and server together.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// This component's server endpoint on a thread of its own, accepting and holding sessions.
class OwnServer {
 public:
  OwnServer() {
    const auto& certificates = TestCertificates::instance();
    wt::ServerConfig config;
    // Port 0 lets the system choose a free port, which is read back below for the URL.
    config.listen_address = {asio::ip::make_address("127.0.0.1"), 0};
    config.certificate_file = certificates.cert("good");
    config.private_key_file = certificates.key("good");
    auto endpoint = wt::ServerEndpoint::create(io_, config);
    if (!endpoint) throw std::runtime_error("server: " + endpoint.error().text());
    endpoint_.emplace(std::move(endpoint).value());
    url_ = "https://127.0.0.1:" + std::to_string(endpoint_->local_endpoint().port()) + "/";
    asio::co_spawn(io_, accept_loop(), asio::detached);
    // Started last, when everything the loop uses exists. If creating the endpoint throws, there
    // is no thread yet that would need joining.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OwnServer() {
    // The loop's thread uses the sessions and the endpoint, so they are destroyed there and not on
    // the caller's thread. Giving up the work guard lets run() return, which the join below waits
    // for.
    asio::post(io_, [this] {
      sessions_.clear();
      endpoint_.reset();
      work_.reset();
    });
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto accepted = co_await endpoint_->accept();
      if (!accepted) co_return;
      // Kept until the server shuts down; a session dropped here would be destroyed right after it
      // was accepted.
      sessions_.push_back(std::move(accepted).value());
    }
  }

  // Declared first and so destroyed last, after the members that were built on it.
  asio::io_context io_;
  // Keeps run() from returning while the loop has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::optional<wt::ServerEndpoint> endpoint_;
  std::vector<wt::ServerSession> sessions_;
  std::string url_;
  std::thread thread_;
};

void print_own_server_connects() {
  OwnServer server;
  asio::io_context io;
  // Read after the server is up, so its setup is not charged to the connects.
  const double cpu_before = cpu_seconds();
  auto times = orvane::test::run_on_loop(io, time_connects(io, server.url(), kOwnServerConnects));
  const double cpu = cpu_seconds() - cpu_before;
  // Sorted for the figures below: of 200 times, index 100 is taken as the median and index 180 as
  // the 90th percentile.
  std::sort(times.begin(), times.end());
  std::printf(
      "connect to this component's server on another thread, %d connects: median %.2f ms, "
      "p90 %.2f ms; CPU of client and server together %.2f ms a connect\n",
      kOwnServerConnects, milliseconds(times[times.size() / 2]),
      milliseconds(times[times.size() * 9 / 10]), 1e3 * cpu / kOwnServerConnects);
}

void print_connects(std::vector<Clock::duration> times) {
  // Taken before sorting, while the front is still the first connect made. The list must not be
  // empty.
  const auto first = times.front();
  std::sort(times.begin(), times.end());
  // Averages the two middle values for an even count, indexes 9 and 10 of 20; for an odd count
  // both indexes are the same.
  const auto median = (times[(times.size() - 1) / 2] + times[times.size() / 2]) / 2;
  std::printf(
      "connect (endpoint create + connect until established), %d connects: median %.2f ms, "
      "max %.2f ms, min %.2f ms (the first: %.2f ms)\n",
      kConnects, milliseconds(median), milliseconds(times.back()), milliseconds(times.front()),
      milliseconds(first));
}

void print_echo_run(const EchoRun& run) {
  const double seconds = std::chrono::duration<double>(run.elapsed).count();
  // Without any echo the elapsed time is zero, and the rate is printed as 0 instead of being
  // divided by it. As an example of the payload figure, 100,000 echoes a second make 95.2 MB/s.
  const double rate = seconds > 0 ? run.echoed / seconds : 0;
  const double loss = run.sent > 0 ? 100.0 * (run.sent - run.echoed) / run.sent : 0;
  std::printf(
      "  window %4d: sent %6d, echoed %6d in %.3f s: %8.0f datagrams/s echoed (%.1f MB/s of "
      "payload), loss %.2f %%\n",
      run.window, run.sent, run.echoed, seconds, rate, rate * kDatagramSize / 1e6, loss);
}

}  // namespace

// The two connect measurements come before the echo runs, and a failure in one skips the rest:
// exceptions end up in the handler below, which prints the reason and returns 1. A source
// directory already set in the environment is kept.
int main() {
  // The fixtures find make_certs.sh, echo_server.ts and Deno under the source tree.
  setenv("ORVANE_SOURCE_DIR", ORVANE_DEFAULT_SOURCE_DIR, 0);
  try {
    asio::io_context io;
    DenoEchoPeer peer;
    peer.start("good");
    const std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/echo";
    std::printf("webtransport_echo: Deno echo peer at %s, certificate pinned by digest\n",
                url.c_str());

    print_connects(orvane::test::run_on_loop(io, time_connects(io, url)));
    print_own_server_connects();

    std::printf(
        "echo of %zu-byte datagrams, %d sent per window size, at most the window outstanding "
        "(written off after %lld ms without an echo):\n",
        kDatagramSize, kDatagramsPerWindow, static_cast<long long>(kStall.count()));
    // The lines appear together, after the last window size has finished, because the runs are
    // returned as one list.
    for (const EchoRun& run : orvane::test::run_on_loop(io, run_echoes(io, url))) {
      print_echo_run(run);
    }
    std::fflush(stdout);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "webtransport_echo: %s\n", failure.what());
    return 1;
  }
  return 0;
}
