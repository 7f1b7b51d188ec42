// A load generator for the reference relay: without JavaScript or a worker thread a client, it
// costs about what the relay costs a frame, so that the relay, not its clients, sets the
// forwarding rate once each has its own cores. Pairs of WebTransport sessions on T
// threads (each with its own loop): A and B register, then A sends Ethernet frames to B's MAC
// with at most W outstanding a pair, and B counts what arrives. Frames above one datagram are
// split into chunks as the add-on splits them. Two lines a run (begin, then the figures),
// key=value, for bench/relay_scale.js:
//
//   build/bench/relay_load --url https://127.0.0.1:4433/ --cert-hash HEX [--pairs 16]
//     [--size 900,1400] [--window 32] [--seconds 2] [--threads 4] [--source 127.0.0.1]

#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "protocol/assigned.h"
#include "protocol/decode.h"
#include "protocol/encode.h"
#include "webtransport/client.h"
#include "webtransport/session/poll_window.h"
#include "webtransport/session/polling_run.h"

namespace {

using namespace std::chrono_literals;
using namespace orvane;
using Clock = std::chrono::steady_clock;
using webtransport::Bytes;

// As bench/helpers/measure.js windowedRun: a pair that hears nothing for this long writes its
// outstanding frames off as lost; after the run, stragglers get this long to arrive.
constexpr auto kStall = 50ms;
constexpr auto kTail = 200ms;
constexpr auto kTick = 5ms;

struct Options {
  std::string url;
  std::string cert_hash;
  std::string source = "127.0.0.1";
  std::size_t pairs = 16;
  std::vector<std::size_t> sizes{900, 1400};
  std::vector<std::size_t> windows{32};
  double seconds = 2;
  std::size_t threads = 4;
};

std::vector<std::size_t> number_list(std::string_view text) {
  std::vector<std::size_t> numbers;
  while (!text.empty()) {
    const auto comma = text.find(',');
    numbers.push_back(std::stoul(std::string(text.substr(0, comma))));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return numbers;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--url") {
      options.url = value;
    } else if (name == "--cert-hash") {
      options.cert_hash = value;
    } else if (name == "--source") {
      options.source = value;
    } else if (name == "--pairs") {
      options.pairs = std::stoul(value);
    } else if (name == "--size") {
      options.sizes = number_list(value);
    } else if (name == "--window") {
      options.windows = number_list(value);
    } else if (name == "--seconds") {
      options.seconds = std::stod(value);
    } else if (name == "--threads") {
      options.threads = std::stoul(value);
    } else {
      return std::nullopt;
    }
  }
  const bool complete = options.url.size() > 0 && options.cert_hash.size() == 64 &&
                        options.pairs > 0 && options.threads > 0 && !options.sizes.empty() &&
                        !options.windows.empty() && argc % 2 == 1;
  if (!complete) return std::nullopt;
  return options;
}

webtransport::Sha256Digest parse_digest(const std::string& hex) {
  webtransport::Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  return digest;
}

// Distinct between pairs and between generator processes on one relay.
protocol::MacAddress mac_of(std::size_t pair, int side) {
  return {0x52,
          0x54,
          static_cast<std::uint8_t>(::getpid()),
          static_cast<std::uint8_t>(pair >> 8),
          static_cast<std::uint8_t>(pair),
          static_cast<std::uint8_t>(side)};
}

Bytes ethernet_frame(const protocol::MacAddress& to, const protocol::MacAddress& from,
                     std::size_t size) {
  Bytes bytes(size, 0x42);
  std::copy(to.begin(), to.end(), bytes.begin());
  std::copy(from.begin(), from.end(), bytes.begin() + 6);
  bytes[12] = 0x88;  // EtherType 0x88b5, local experimental: no stack takes these frames
  bytes[13] = 0xb5;
  return bytes;
}

struct Tally {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  Clock::time_point last_arrival{};
};

// One registered session with its socket.
struct Peer {
  std::optional<webtransport::ClientEndpoint> endpoint;
  std::optional<webtransport::Session> session;
};

struct Pair {
  std::size_t index = 0;
  Peer a;
  Peer b;
  Bytes frame;
  // The frame's datagrams, made once a run: a split frame's are stamped with each frame id.
  std::vector<Bytes> datagrams;
  std::uint16_t next_frame_id = 0;
  // What B reads each datagram into, so that its session reuses the buffers.
  Bytes received_datagram;
  // Chunks seen of each frame id; a frame counts when all of its chunks are in.
  std::vector<std::uint8_t> chunks_seen = std::vector<std::uint8_t>(65536);
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t written_off = 0;
  Clock::time_point last_heard{};
};

// The pairs of one thread on its own loop.
class Generator {
 public:
  Generator(const Options& options, std::vector<std::size_t> pair_indexes)
      : options_(options), timer_(io_) {
    for (std::size_t index : pair_indexes) {
      auto pair = std::make_unique<Pair>();
      pair->index = index;
      pairs_.push_back(std::move(pair));
    }
  }

  // Every session connected and registered, or the first failure.
  std::optional<std::string> set_up() {
    std::size_t pending = 2 * pairs_.size();
    std::optional<std::string> failure;
    for (auto& pair : pairs_) {
      for (int side = 0; side < 2; ++side) {
        Peer& peer = side == 0 ? pair->a : pair->b;
        asio::co_spawn(io_, join(peer, mac_of(pair->index, side), pending, failure),
                       asio::detached);
      }
    }
    while (pending > 0 && !failure) io_.run_one_for(100ms);
    return failure;
  }

  Tally run(std::size_t size, std::size_t window) {
    size_ = size;
    window_ = window;
    const auto start = Clock::now();
    send_until_ = start + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(options_.seconds));
    tally_ = Tally{};
    tally_.last_arrival = start;
    for (auto& pair : pairs_) prepare(*pair, start);
    for (auto& pair : pairs_) top_up(*pair);
    arm_tick();
    // Polled before it sleeps, as the add-on's workers and the relay's threads are: a
    // generator that sleeps between frames costs the relay a wake-up for each of them.
    io_.restart();
    webtransport::run_with_polling(io_, poll_window_);
    for (auto& pair : pairs_) {
      pair->a.session->set_event_callback({});
      pair->b.session->set_event_callback({});
      tally_.sent += pair->sent;
      tally_.received += pair->received;
    }
    return tally_;
  }

  // Keeps the sessions' loop turning between runs (acknowledgements, keep-alives).
  void idle_for(std::chrono::milliseconds duration) {
    io_.restart();
    io_.run_for(duration);
  }

 private:
  asio::awaitable<void> join(Peer& peer, protocol::MacAddress mac, std::size_t& pending,
                             std::optional<std::string>& failure) {
    webtransport::ClientConfig config;
    config.local_address = {asio::ip::make_address(options_.source), 0};
    config.dual_stack = false;
    config.certificate_check = webtransport::PinnedCertificates{{parse_digest(options_.cert_hash)}};
    auto endpoint = webtransport::ClientEndpoint::create(io_, config);
    if (!endpoint) {
      failure = endpoint.error().text();
      co_return;
    }
    peer.endpoint.emplace(std::move(endpoint).value());
    auto session = co_await webtransport::connect(*peer.endpoint, options_.url);
    if (!session) {
      failure = "connect: " + session.error().text();
      co_return;
    }
    peer.session.emplace(std::move(session).value());
    (void)peer.session->send_datagram(protocol::encode_register(mac));
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      co_await peer.session->wait_readable(deadline);
      while (auto next = peer.session->try_receive_datagram()) {
        if (!next->ok()) {
          failure = "session ended: " + next->error().text();
          co_return;
        }
        const auto decoded = protocol::decode_datagram(next->value());
        const auto* control = std::get_if<protocol::ControlMessage>(&decoded);
        if (control && protocol::is_assigned_message(control->text)) {
          --pending;
          co_return;
        }
      }
    }
    failure = "no Assigned within 10 s";
  }

  void prepare(Pair& pair, Clock::time_point start) {
    pair.frame = ethernet_frame(mac_of(pair.index, 1), mac_of(pair.index, 0), size_);
    pair.datagrams = protocol::fits_one_datagram(pair.frame.size())
                         ? std::vector<Bytes>{protocol::encode_frame_datagram(pair.frame)}
                         : protocol::split_frame(pair.frame, 0);
    pair.sent = pair.received = pair.written_off = 0;
    pair.last_heard = start;
    std::fill(pair.chunks_seen.begin(), pair.chunks_seen.end(), 0);
    // Stragglers of the previous run are not this run's.
    while (pair.b.session->try_receive_datagram()) {
    }
    pair.b.session->set_event_callback([this, &pair] { take(pair); });
    pair.a.session->set_event_callback([this, &pair] { top_up(pair); });
  }

  void take(Pair& pair) {
    std::uint64_t arrived = 0;
    while (auto next = pair.b.session->try_receive_datagram(pair.received_datagram)) {
      if (!next->ok()) break;
      const auto decoded = protocol::decode_datagram(pair.received_datagram);
      if (std::holds_alternative<protocol::FrameDatagram>(decoded)) {
        ++arrived;
      } else if (const auto* chunk = std::get_if<protocol::ChunkDatagram>(&decoded)) {
        if (++pair.chunks_seen[chunk->frame_id] == chunk->count) {
          pair.chunks_seen[chunk->frame_id] = 0;
          ++arrived;
        }
      }
    }
    if (arrived == 0) return;
    pair.received += arrived;
    pair.last_heard = tally_.last_arrival = Clock::now();
    top_up(pair);
  }

  void top_up(Pair& pair) {
    if (Clock::now() >= send_until_) return;
    webtransport::Session& a = *pair.a.session;
    // Signed: frames written off may still arrive late.
    const auto outstanding = [&pair] {
      return static_cast<std::int64_t>(pair.sent) - static_cast<std::int64_t>(pair.received) -
             static_cast<std::int64_t>(pair.written_off);
    };
    while (outstanding() < static_cast<std::int64_t>(window_) && a.can_send_datagram()) {
      if (pair.datagrams.size() == 1) {
        if (!a.send_datagram(pair.datagrams.front())) break;
      } else {
        // The id sits right after the kind byte, big-endian.
        const std::uint16_t id = pair.next_frame_id++;
        for (auto& chunk : pair.datagrams) {
          chunk[1] = static_cast<std::uint8_t>(id >> 8);
          chunk[2] = static_cast<std::uint8_t>(id & 0xff);
          (void)a.send_datagram(chunk);
        }
      }
      ++pair.sent;
    }
  }

  void arm_tick() {
    timer_.expires_after(kTick);
    timer_.async_wait([this](const std::error_code& error) {
      if (!error) tick();
    });
  }

  void tick() {
    const auto now = Clock::now();
    bool all_in = true;
    for (auto& pair : pairs_) {
      if (now < send_until_ && now - pair->last_heard > kStall) {
        pair->written_off = pair->sent - pair->received;
        pair->last_heard = now;
        top_up(*pair);
      }
      all_in = all_in && pair->received >= pair->sent;
    }
    if (now >= send_until_ && (all_in || now >= send_until_ + kTail)) {
      io_.stop();
      return;
    }
    arm_tick();
  }

  const Options& options_;
  asio::io_context io_;
  asio::steady_timer timer_;
  std::vector<std::unique_ptr<Pair>> pairs_;
  std::size_t size_ = 0;
  std::size_t window_ = 0;
  Clock::time_point send_until_{};
  webtransport::PollWindow poll_window_;
  Tally tally_;
};

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct RunPlan {
  std::size_t size;
  std::size_t window;
};

int run(const Options& options) {
  std::vector<RunPlan> plans;
  for (std::size_t size : options.sizes) {
    for (std::size_t window : options.windows) plans.push_back({size, window});
  }
  const std::size_t thread_count = std::min(options.threads, options.pairs);
  std::vector<std::unique_ptr<Generator>> generators;
  for (std::size_t t = 0; t < thread_count; ++t) {
    std::vector<std::size_t> indexes;
    for (std::size_t p = t; p < options.pairs; p += thread_count) indexes.push_back(p);
    generators.push_back(std::make_unique<Generator>(options, std::move(indexes)));
  }
  // The main thread meets the generators before and after every run, and measures between.
  std::barrier meet(static_cast<std::ptrdiff_t>(thread_count + 1));
  std::vector<std::optional<std::string>> failures(thread_count);
  std::vector<Tally> tallies(thread_count);
  std::atomic<bool> give_up{false};
  {
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < thread_count; ++t) {
      threads.emplace_back([&, t] {
        Generator& generator = *generators[t];
        failures[t] = generator.set_up();
        meet.arrive_and_wait();
        for (const RunPlan& plan : plans) {
          generator.idle_for(20ms);
          meet.arrive_and_wait();
          if (give_up) break;
          tallies[t] = generator.run(plan.size, plan.window);
          meet.arrive_and_wait();
        }
      });
    }
    meet.arrive_and_wait();
    for (const auto& failure : failures) {
      if (!failure) continue;
      std::fprintf(stderr, "relay_load: %s\n", failure->c_str());
      give_up = true;
    }
    for (const RunPlan& plan : plans) {
      // Announced before it starts, so that a driver can read the relay's CPU around it.
      if (!give_up) {
        std::printf("relay_load begin size=%zu window=%zu\n", plan.size, plan.window);
        std::fflush(stdout);
      }
      meet.arrive_and_wait();
      if (give_up) break;
      const auto start = Clock::now();
      const double cpu_before = process_cpu_seconds();
      meet.arrive_and_wait();
      const double cpu = process_cpu_seconds() - cpu_before;
      Tally total;
      for (const Tally& tally : tallies) {
        total.sent += tally.sent;
        total.received += tally.received;
        total.last_arrival = std::max(total.last_arrival, tally.last_arrival);
      }
      const double seconds =
          std::max(1e-3, std::chrono::duration<double>(total.last_arrival - start).count());
      const double loss = total.sent ? 100.0 * static_cast<double>(total.sent - total.received) /
                                           static_cast<double>(total.sent)
                                     : 0.0;
      std::printf(
          "relay_load pairs=%zu threads=%zu size=%zu window=%zu sent=%llu received=%llu "
          "seconds=%.3f frames_per_s=%.0f loss_pct=%.3f cpu_s=%.3f cpu_us_per_frame=%.2f\n",
          options.pairs, thread_count, plan.size, plan.window,
          static_cast<unsigned long long>(total.sent),
          static_cast<unsigned long long>(total.received), seconds,
          static_cast<double>(total.received) / seconds, loss, cpu,
          cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(1, total.received)));
      std::fflush(stdout);
    }
  }
  return give_up ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: relay_load --url URL --cert-hash HEX64 [--pairs N] [--size B[,B]] "
                 "[--window W[,W]] [--seconds S] [--threads T] [--source ADDRESS]\n");
    return 2;
  }
  return run(*options);
}
