// The relay URL a caller gives: parsing and the text shown in the log, which never
// shows a password.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "webtransport/url.h"

using namespace orvane::webtransport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& url : {std::string(text), "https://" + std::string(text)}) {
    auto parsed = parse_webtransport_url(url);
    const std::string shown = url_for_display(url);
    if (parsed) {
      FUZZ_CHECK(!parsed.value().path.empty() && parsed.value().path[0] == '/');
      FUZZ_CHECK(!parsed.value().authority.empty());
    }
    // A well-formed password of at least 8 letters never reaches the log.
    const std::string secret = "Pa55w0rdSecret";
    const std::string with_password = "https://user:" + secret + "@" + std::string(text);
    if (parse_webtransport_url(with_password)) {
      FUZZ_CHECK(url_for_display(with_password).find(secret) == std::string::npos ||
                 text.find(secret) != std::string_view::npos);
    }
  }
  return 0;
}
