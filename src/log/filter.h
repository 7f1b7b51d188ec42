#pragma once

#include <string_view>

#include "log/level.h"

namespace orvane::log {

// The target every record of the module carries.
inline constexpr std::string_view kTarget = "orvane::napi_bindings";

// Reads a filter text of comma-separated directives, each a bare level ("info"),
// a target ("orvane") or a target with a level ("orvane::napi_bindings=trace"), and
// returns the most verbose level it lets through for kTarget. A target matches
// kTarget itself and every path below it; the longest matching target wins, and of
// equal ones the last. Directives for other targets and malformed directives are
// ignored; when none applies, only errors pass.
Level parse_filter(std::string_view text);

enum class ColourMode { Auto, Always, Never };

// "always" and "never" force colour on or off; anything else detects a terminal.
ColourMode parse_colour_mode(std::string_view text);

}  // namespace orvane::log
