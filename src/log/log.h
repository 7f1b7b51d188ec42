#pragma once

#include <fmt/core.h>

#include <atomic>

#include "log/level.h"

namespace orvane::log {

// Installs the process-wide logger, writing to stderr, with the filter read from
// ORVANE_LOG and colour chosen by ORVANE_LOG_STYLE. Only the first call in a process
// installs; it returns true, every later or concurrent call returns false and changes
// nothing. Until then no record is printed.
bool setup();

namespace detail {

// The threshold of the one process-wide logger, read by every log statement before
// anything else. It is a plain constant-initialised atomic so that the test costs a
// single load and compare, needs no initialisation order and outlives static
// destruction. Written once, by setup().
inline constinit std::atomic<Level> max_level{Level::Off};

// Formats and prints one record that has passed the threshold.
void write(Level level, fmt::string_view format, fmt::format_args args);

}  // namespace detail

// A filtered-out statement stops here: its arguments are neither formatted nor copied.
inline bool enabled(Level level) {
  return level <= detail::max_level.load(std::memory_order_acquire);
}

template <class... Args>
inline void error(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error)) detail::write(Level::Error, format, fmt::make_format_args(args...));
}

template <class... Args>
inline void warn(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warn)) detail::write(Level::Warn, format, fmt::make_format_args(args...));
}

template <class... Args>
inline void info(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Info)) detail::write(Level::Info, format, fmt::make_format_args(args...));
}

template <class... Args>
inline void trace(fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Trace)) detail::write(Level::Trace, format, fmt::make_format_args(args...));
}

}  // namespace orvane::log
