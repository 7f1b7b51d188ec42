#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "log/log.h"

namespace orvane::worker::testing {

// What the worker logs while this lives, at every level, as the records' lines.
class CapturedLog {
 public:
  CapturedLog() {
    static const bool installed = [] {
      setenv("ORVANE_LOG", "trace", 1);
      setenv("ORVANE_LOG_STYLE", "never", 1);
      return log::setup();
    }();
    static_cast<void>(installed);
    ::testing::internal::CaptureStderr();
  }
  ~CapturedLog() { static_cast<void>(text()); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Ends the capture on the first call.
  const std::string& text() {
    if (!taken_) {
      text_ = ::testing::internal::GetCapturedStderr();
      taken_ = true;
    }
    return text_;
  }

  // The record as the log prints it after its time stamp: "<level> <target>] <message>".
  static std::string record(const std::string& level, const std::string& message) {
    return " " + level + " orvane::napi_bindings] " + message + "\n";
  }

 private:
  std::string text_;
  bool taken_ = false;
};

}  // namespace orvane::worker::testing
