#include "log/log.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "log/client_scope.h"
#include "log/filter.h"

namespace orvane::log {
namespace {

// Set once by install(), before max_level lets any record through.
std::atomic<spdlog::logger*> installed_logger{nullptr};

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

spdlog::color_mode to_spdlog(ColourMode mode) {
  switch (mode) {
    case ColourMode::Always:
      return spdlog::color_mode::always;
    case ColourMode::Never:
      return spdlog::color_mode::never;
    case ColourMode::Auto:
      break;
  }
  return spdlog::color_mode::automatic;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Off:
      break;
  }
  return spdlog::level::off;
}

// "/52:54:0a:1b:2c:3d" after the time when the record was written for a client. It is
// joined to the time rather than set apart by a space so that the header keeps its
// fields: time, level, target.
class ClientFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm&,
              spdlog::memory_buf_t& destination) override {
    const auto& mac = current_client();
    if (!mac) return;
    fmt::format_to(std::back_inserter(destination), "/{:02x}", fmt::join(*mac, ":"));
  }
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<ClientFlag>();
  }
};

spdlog::logger* install() {
  const char* filter = std::getenv("ORVANE_LOG");
  const Level threshold = filter == nullptr ? Level::Error : parse_filter(filter);

  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      to_spdlog(parse_colour_mode(environment("ORVANE_LOG_STYLE"))));
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  formatter->add_flag<ClientFlag>('q').set_pattern("[%Y-%m-%dT%H:%M:%SZ%q %^%l%$ %n] %v");
  sink->set_formatter(std::move(formatter));

  // Deliberately never deleted: detached worker threads may still log while the
  // process exits, after every static object has been destroyed. This is the one
  // process-wide object that must outlive them all.
  auto* logger = new spdlog::logger(std::string(kTarget), std::move(sink));
  logger->set_level(spdlog::level::trace);  // the threshold is applied before formatting
  installed_logger.store(logger, std::memory_order_release);
  detail::max_level.store(threshold, std::memory_order_release);
  return logger;
}

}  // namespace

bool setup() {
  bool installed_now = false;
  // A function-local static gives exactly one installation even under concurrent calls.
  [[maybe_unused]] static spdlog::logger* const logger = [&] {
    installed_now = true;
    return install();
  }();
  return installed_now;
}

namespace detail {

void write(Level level, fmt::string_view format, fmt::format_args args) {
  spdlog::logger* logger = installed_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;

  fmt::memory_buffer text;
  try {
    fmt::vformat_to(std::back_inserter(text), format, args);
  } catch (const fmt::format_error&) {
    return;  // a faulty formatter loses its record, never the caller's work
  }

  // Continuation lines are indented so that a record stays recognisable as one.
  const char* newline = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
  if (newline == nullptr) {
    logger->log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
    return;
  }
  fmt::memory_buffer indented;
  for (const char c : std::string_view(text.data(), text.size())) {
    indented.push_back(c);
    if (c == '\n') indented.append(std::string_view("    "));
  }
  logger->log(to_spdlog(level), spdlog::string_view_t(indented.data(), indented.size()));
}

}  // namespace detail
}  // namespace orvane::log
