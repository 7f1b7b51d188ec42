/*
 * Plays failing connections to the worker, each breaking at the stage its script entry names.
 * create_endpoint() takes the next entry and either fails or returns an endpoint that carries the
 * entry; the endpoint's connect() then fails or returns a FakeSession already set up to go wrong.
 * The clock's time at each create_endpoint() call goes into attempts_at, calls past the end of the
 * script included.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_session.h"
#include "worker/connector.h"

namespace orvane::worker::testing {

// How one scripted connection attempt goes.
enum class AttemptScript { EndpointFails, ConnectFails, RegisterRefused, SessionLost };

// Plays the attempts in order and records when each began; once the script is
// over it asks the worker to stop, which the next attempt then sees.
class FakeConnector final : public Connector {
 public:
  FakeConnector(const Clock& clock, std::vector<AttemptScript> script,
                std::function<void()> when_done)
      : clock_(clock), script_(std::move(script)), when_done_(std::move(when_done)) {}

  webtransport::Result<std::unique_ptr<EndpointLink>> create_endpoint() override {
    attempts_at.push_back(clock_.now());
    const std::size_t index = next_++;
    // Runs as the last entry is taken, before that attempt has failed. With three entries this is
    // index 2; a call past the end, or an empty script, runs it too.
    if (index + 1 >= script_.size()) when_done_();
    if (index >= script_.size()) return webtransport::Error{"script over"};
    if (script_[index] == AttemptScript::EndpointFails) {
      return webtransport::Error{"Address family not supported by protocol"};
    }
    return std::unique_ptr<EndpointLink>(std::make_unique<FakeEndpoint>(clock_, script_[index]));
  }

  std::vector<SteadyTime> attempts_at;

 private:
  class FakeEndpoint final : public EndpointLink {
   public:
    FakeEndpoint(const Clock& clock, AttemptScript script) : clock_(clock), script_(script) {}

    asio::awaitable<webtransport::Result<std::unique_ptr<SessionLink>>> connect(
        const std::string&) override {
      if (script_ == AttemptScript::ConnectFails) co_return webtransport::Error{"refused"};
      auto session = std::make_unique<FakeSession>(clock_);
      if (script_ == AttemptScript::RegisterRefused) session->refuse_send(0, "not connected");
      // No callback is set yet, so the reason is only stored, and the next read or send meets it.
      if (script_ == AttemptScript::SessionLost) session->end("idle timeout");
      co_return std::unique_ptr<SessionLink>(std::move(session));
    }

   private:
    const Clock& clock_;
    AttemptScript script_;
  };

  const Clock& clock_;
  std::vector<AttemptScript> script_;
  std::function<void()> when_done_;
  std::size_t next_ = 0;
};

}  // namespace orvane::worker::testing
