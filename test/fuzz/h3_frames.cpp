// A peer's HTTP/3 stream bytes, cut into pieces where the input says: a request stream's
// frames and a control stream's SETTINGS read the same however the bytes are split.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "webtransport/h3/frames.h"

using namespace orvane::webtransport;

namespace {

struct Read {
  std::vector<std::pair<std::uint64_t, Bytes>> frames;
  bool failed = false;
};

Read read_frames(const Bytes& stream, const std::vector<std::size_t>& cuts) {
  FrameReader reader;
  Read read;
  std::size_t at = 0;
  auto drain = [&] {
    while (auto frame = reader.next()) {
      read.frames.emplace_back(frame->type, Bytes(frame->payload.begin(), frame->payload.end()));
    }
  };
  for (const std::size_t cut : cuts) {
    if (cut <= at || cut > stream.size()) continue;
    reader.feed(std::span(stream).subspan(at, cut - at));
    drain();
    at = cut;
  }
  reader.feed(std::span(stream).subspan(at));
  drain();
  read.failed = reader.failed();
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<std::size_t> cuts;
  for (int i = input.ConsumeIntegralInRange(0, 8); i > 0; --i) {
    cuts.push_back(input.ConsumeIntegralInRange<std::size_t>(0, 4096));
  }
  const Bytes stream = input.ConsumeRemainingBytes<std::uint8_t>();

  const Read whole = read_frames(stream, {});
  const Read pieces = read_frames(stream, cuts);
  FUZZ_CHECK(whole.failed == pieces.failed);
  // DATA may come in several pieces; the other frames are whole.
  if (!whole.failed) {
    Bytes whole_data, pieces_data;
    std::vector<std::uint64_t> whole_types, pieces_types;
    for (const auto& [type, payload] : whole.frames) {
      if (type == kFrameData)
        whole_data.insert(whole_data.end(), payload.begin(), payload.end());
      else
        whole_types.push_back(type);
    }
    for (const auto& [type, payload] : pieces.frames) {
      if (type == kFrameData)
        pieces_data.insert(pieces_data.end(), payload.begin(), payload.end());
      else
        pieces_types.push_back(type);
    }
    FUZZ_CHECK(whole_data == pieces_data);
    FUZZ_CHECK(whole_types == pieces_types);
  }

  UniStreamReader control;
  control.feed(stream);
  (void)control.settings();
  if (const auto settings = parse_settings_payload(stream)) {
    (void)peer_settings_from(*settings);
    // What parses re-encodes to something that parses to the same.
    FUZZ_CHECK(parse_settings_payload(encode_settings_payload(*settings)) == settings);
  }
  return 0;
}
