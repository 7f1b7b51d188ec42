/*
 * Adapts spdlog to an output channel; with null_mutex the sink does no locking of its own.
 */
#pragma once

#include <mutex>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "relay/output_channel.h"

namespace orvane::relay {

// spdlog's lines through an OutputChannel.
class ChannelSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit ChannelSink(OutputChannel& channel) : channel_(channel) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override;
  void flush_() override {}

 private:
  // Not owned: the channel must outlive the sink.
  OutputChannel& channel_;
};

}  // namespace orvane::relay
