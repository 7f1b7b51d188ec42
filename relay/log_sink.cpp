/*
 * Formats each log message and hands it to the channel as one line, cutting the line ending the
 * formatter added.
 */
#include "relay/log_sink.h"

#include <string_view>

namespace orvane::relay {

void ChannelSink::sink_it_(const spdlog::details::log_msg& message) {
  spdlog::memory_buf_t formatted;
  formatter_->format(message, formatted);
  std::string_view text(formatted.data(), formatted.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  channel_.write_line(text);
}

}  // namespace orvane::relay
