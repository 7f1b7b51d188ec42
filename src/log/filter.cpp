/*
 * Reduces a filter text to one threshold and reads the colour setting. The text is cut at commas,
 * and each readable directive goes through consider(), which keeps the best match so far; an
 * unreadable one is skipped without ending the parse.
 */
#include "log/filter.h"

#include <cctype>
#include <optional>

namespace orvane::log {
namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only `a` is lowered, so `b` must already be lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

std::optional<Level> level_named(std::string_view name) {
  struct Named {
    std::string_view name;
    Level level;
  };
  static constexpr Named kLevels[] = {{"off", Level::Off},     {"error", Level::Error},
                                      {"warn", Level::Warn},   {"info", Level::Info},
                                      {"debug", Level::Debug}, {"trace", Level::Trace}};
  for (const auto& entry : kLevels) {
    if (equals_ignoring_case(name, entry.name)) return entry.level;
  }
  return std::nullopt;
}

// True when `target` names kTarget or one of the path segments leading to it.
bool covers_our_target(std::string_view target) {
  // "orvane" leaves "::napi_bindings" and matches; "orv" leaves "ane::napi_bindings" and does not,
  // since it ends inside a segment.
  if (!kTarget.starts_with(target)) return false;
  const std::string_view rest = kTarget.substr(target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

Level parse_filter(std::string_view text) {
  std::optional<Level> chosen;
  std::size_t chosen_target_length = 0;

  const auto consider = [&](std::string_view target, Level level) {
    if (!target.empty() && !covers_our_target(target)) return;
    // A bare level counts as length 0, so in "orvane=warn,info" the later info loses to length 6
    // and Warn stays. Equal lengths pass, which lets the last one win.
    if (chosen && target.size() < chosen_target_length) return;
    chosen = level;
    chosen_target_length = target.size();
  };

  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view directive = trim(text.substr(0, comma));
    // Without a comma the whole rest was the directive, and emptying the text ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (directive.empty()) continue;

    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (const auto level = level_named(directive)) {
        consider({}, *level);
      } else {
        consider(directive, Level::Trace);  // a bare target enables everything below it
      }
      continue;
    }
    const std::string_view target = trim(directive.substr(0, equals));
    const auto level = level_named(trim(directive.substr(equals + 1)));
    // "=info" is dropped here; its empty target would otherwise pass for a bare level.
    if (target.empty() || !level) continue;
    consider(target, *level);
  }
  // An explicit "off" is a chosen level and silences errors too, unlike a text where nothing
  // applied.
  return chosen.value_or(Level::Error);
}

ColourMode parse_colour_mode(std::string_view text) {
  text = trim(text);
  if (equals_ignoring_case(text, "always")) return ColourMode::Always;
  if (equals_ignoring_case(text, "never")) return ColourMode::Never;
  return ColourMode::Auto;
}

}  // namespace orvane::log
