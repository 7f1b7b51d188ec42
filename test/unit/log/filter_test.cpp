#include "log/filter.h"

#include <gtest/gtest.h>

#include <string_view>

namespace orvane::log {
namespace {

struct FilterCase {
  std::string_view text;
  Level expected;
};

TEST(ParseFilter, YieldsTheThresholdForOurTarget) {
  const FilterCase cases[] = {
      // No usable directive: errors only.
      {"", Level::Error},
      {" , ,", Level::Error},
      {"loud", Level::Error},  // a target of someone else, not a level
      {"orvane::napi_bindings=noisy", Level::Error},
      {"=info", Level::Error},
      {"other::crate=trace", Level::Error},
      {"orvane::napi_bindings_extra=info", Level::Error},  // not a path below ours
      {"orvane::napi_bindings::deeper=info", Level::Error},
      // Bare levels apply to every target.
      {"off", Level::Off},
      {"error", Level::Error},
      {"warn", Level::Warn},
      {"info", Level::Info},
      {"debug", Level::Debug},
      {"trace", Level::Trace},
      {" INFO ", Level::Info},
      // Directives naming our target or a path above it.
      {"orvane::napi_bindings=trace", Level::Trace},
      {"orvane::napi_bindings = warn", Level::Warn},
      {"orvane=info", Level::Info},
      {"orvane::napi_bindings", Level::Trace},
      {"other=trace,orvane::napi_bindings=info", Level::Info},
      // The longest matching target wins, regardless of order; of equal ones, the last.
      {"orvane::napi_bindings=trace,warn", Level::Trace},
      {"info,orvane=off", Level::Off},
      {"orvane=trace,orvane::napi_bindings=error", Level::Error},
      {"info,trace", Level::Trace},
      {"orvane=info,orvane=warn", Level::Warn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_filter(c.text), c.expected) << "filter \"" << c.text << "\"";
  }
}

TEST(ParseColourMode, ForcesOnlyOnKnownWords) {
  EXPECT_EQ(parse_colour_mode("always"), ColourMode::Always);
  EXPECT_EQ(parse_colour_mode("never"), ColourMode::Never);
  EXPECT_EQ(parse_colour_mode("auto"), ColourMode::Auto);
  EXPECT_EQ(parse_colour_mode(""), ColourMode::Auto);
  EXPECT_EQ(parse_colour_mode("sometimes"), ColourMode::Auto);
}

}  // namespace
}  // namespace orvane::log
