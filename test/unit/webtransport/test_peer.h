#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webtransport/deno_process.h"
#include "webtransport/test_certificates.h"

namespace orvane::test {

// test/fixtures/echo_server.ts on 127.0.0.1: echoes every datagram, closes a session with code 7
// and reason "bye" on the datagram "close", and reports on stdout (see that file):
//   listening <port>, session <path?query>, authority <host:port>, closing, closed <code> <reason>,
//   handshake-failed <message>, upgrade-failed <message>, connect, answered <status>.
class DenoEchoPeer {
 public:
  static constexpr std::chrono::seconds kStartTimeout{20};

  DenoEchoPeer() = default;
  DenoEchoPeer(const DenoEchoPeer&) = delete;
  DenoEchoPeer& operator=(const DenoEchoPeer&) = delete;
  ~DenoEchoPeer() = default;

  // Starts the peer with the certificate `cert_variant` of TestCertificates and waits until it
  // listens. `port` 0 lets the system choose a free port; a fixed port lets a test restart the peer
  // where a client expects it. `extra_args` go to echo_server.ts, e.g. {"--reject-status", "404"}
  // or {"--no-response"}. Throws std::runtime_error (with the peer's stderr) when it does not
  // start listening.
  void start(std::string_view cert_variant, std::uint16_t port = 0,
             const std::vector<std::string>& extra_args = {});

  // The port of the last start; it stays known after kill() for a restart on the same port.
  std::uint16_t port() const { return port_; }

  std::optional<std::string> wait_for_line(std::string_view prefix,
                                           std::chrono::milliseconds timeout) {
    return process_.wait_for_line(prefix, timeout);
  }

  // SIGKILL and reap: the peer vanishes without a word to its clients.
  void kill() { process_.kill(); }

  bool running() const { return process_.running(); }
  pid_t pid() const { return process_.pid(); }
  std::string log_text() const { return process_.log_text(); }

 private:
  DenoProcess process_;
  std::uint16_t port_ = 0;
};

}  // namespace orvane::test
